#!/bin/sh
# Runs a command on a private session bus with a real gnome-keyring, unlocked, in a throw-away HOME,
# so a test reaches a real Secret Service and never the user's own keyring.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/varnholme-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
       XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c 'printf "throwaway" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "$@"' \
  sh "$@"
