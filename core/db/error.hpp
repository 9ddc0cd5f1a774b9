#pragma once
// The index engine's error value. Every fallible core operation returns Result<T>; callers outside the
// engine use only text().
#include <expected>
#include <string>
#include <string_view>

namespace core {

enum class ErrorKind {
  Sqlite,
  InvalidArgument,
  NotFound,
  Io,
  DraftNotApproved,
  PathEscapesRoot,
  InvalidDraftState,
  DestinationExists,
  CrossDeviceMove,
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string detail;  // the payload; empty for DraftNotApproved
  // When the operating system refused an operation on a file: its errno and that file's path. They are
  // for logs and callers; text() prints only the detail, whose wording tests pin.
  int os_error = 0;
  std::string path;

  // The display text that leaves the engine.
  std::string text() const;

  static Error sqlite(std::string message) { return of(ErrorKind::Sqlite, std::move(message)); }
  static Error invalid_argument(std::string message) { return of(ErrorKind::InvalidArgument, std::move(message)); }
  static Error not_found(std::string message) { return of(ErrorKind::NotFound, std::move(message)); }
  // From an errno value: "No such file or directory (os error 2)"; `path` is the file it concerned.
  static Error io(int errnum, std::string path = {});
  // Kind Other, "{action}: {strerror} (os error N)", e.g. action "mkdir /v/a"; `path` as for io.
  static Error os_call(std::string_view action, int errnum, std::string path);
  static Error io_text(std::string message) { return of(ErrorKind::Io, std::move(message)); }
  static Error draft_not_approved() { return of(ErrorKind::DraftNotApproved, {}); }
  static Error path_escapes_root(std::string path) { return of(ErrorKind::PathEscapesRoot, std::move(path)); }
  static Error invalid_draft_state(std::string message) { return of(ErrorKind::InvalidDraftState, std::move(message)); }
  static Error destination_exists(std::string path) { return of(ErrorKind::DestinationExists, std::move(path)); }
  // The payload is "{from} → {to}".
  static Error cross_device_move(const std::string& from, const std::string& to);
  static Error other(std::string message) { return of(ErrorKind::Other, std::move(message)); }

  bool operator==(const Error&) const = default;

 private:
  static Error of(ErrorKind kind, std::string detail, int os_error = 0, std::string path = {}) {
    Error e;
    e.kind = kind;
    e.detail = std::move(detail);
    e.os_error = os_error;
    e.path = std::move(path);
    return e;
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace core

namespace core::db {
using Error = core::Error;
}
