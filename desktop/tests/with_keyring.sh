#!/bin/sh
# Runs a command on a private session bus with a real gnome-keyring, unlocked, in a throw-away HOME,
# so a test reaches a real Secret Service and never the user's own keyring. The keyring runs in the
# foreground under this script, so it ends with the command rather than outliving the bus.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/varnholme-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
       XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c '
  printf "throwaway" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  keyring=$!
  trap "kill $keyring 2>/dev/null; wait $keyring 2>/dev/null" EXIT
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$keyring" 2>/dev/null; then
      echo "with_keyring: the Secret Service did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
  "$@"' sh "$@"
