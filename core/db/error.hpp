#pragma once
// The index engine's error value. Every fallible core operation returns Result<T>; callers outside the
// engine use only text().
#include <expected>
#include <string>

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

  // The display text that leaves the engine.
  std::string text() const;

  static Error sqlite(std::string message) { return {ErrorKind::Sqlite, std::move(message)}; }
  static Error invalid_argument(std::string message) { return {ErrorKind::InvalidArgument, std::move(message)}; }
  static Error not_found(std::string message) { return {ErrorKind::NotFound, std::move(message)}; }
  // From an errno value: "No such file or directory (os error 2)".
  static Error io(int errnum);
  static Error io_text(std::string message) { return {ErrorKind::Io, std::move(message)}; }
  static Error draft_not_approved() { return {ErrorKind::DraftNotApproved, {}}; }
  static Error path_escapes_root(std::string path) { return {ErrorKind::PathEscapesRoot, std::move(path)}; }
  static Error invalid_draft_state(std::string message) { return {ErrorKind::InvalidDraftState, std::move(message)}; }
  static Error destination_exists(std::string path) { return {ErrorKind::DestinationExists, std::move(path)}; }
  // The payload is "{from} → {to}".
  static Error cross_device_move(const std::string& from, const std::string& to);
  static Error other(std::string message) { return {ErrorKind::Other, std::move(message)}; }

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace core

namespace core::db {
using Error = core::Error;
}
