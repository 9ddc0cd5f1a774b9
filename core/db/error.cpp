/*
 * Turns an error value into the text that leaves the engine, and builds the kinds whose detail is
 * put together from an errno or from two paths. The detail is worded when the error is made;
 * text() at most puts a prefix chosen by kind in front of it.
 */
#include "core/db/error.hpp"

#include "util/text.hpp"

namespace core {

std::string Error::text() const {
  switch (kind) {
    case ErrorKind::Sqlite:
      return "sqlite: " + detail;
    case ErrorKind::InvalidArgument:
      return "invalid argument: " + detail;
    case ErrorKind::NotFound:
      return "not found: " + detail;
    case ErrorKind::Io:
      return "io: " + detail;
    case ErrorKind::DraftNotApproved:
      return "draft not approved";
    case ErrorKind::PathEscapesRoot:
      return "path escapes volume root: " + detail;
    case ErrorKind::InvalidDraftState:
      return "invalid draft state: " + detail;
    case ErrorKind::DestinationExists:
      return "destination exists and overwrite is false: " + detail;
    case ErrorKind::CrossDeviceMove:
      return "cross-device move not implemented (EXDEV): " + detail +
             " — copy+delete not supported; keep move on same volume";
    case ErrorKind::Other:
      return detail;
  }
  // Reached only when kind holds no named enumerator; with no default label, a compiler can warn
  // about a new kind that lacks a case.
  return detail;
}

Error Error::io(int errnum, std::string path) {
  return of(ErrorKind::Io, util::io_error_text(errnum), errnum, std::move(path));
}

Error Error::os_call(std::string_view action, int errnum, std::string path) {
  // Kind Other gets no prefix from text(), so the message opens with the action itself.
  return of(ErrorKind::Other, std::string(action) + ": " + util::io_error_text(errnum), errnum, std::move(path));
}

Error Error::cross_device_move(const std::string& from, const std::string& to) {
  return of(ErrorKind::CrossDeviceMove, from + " → " + to);
}

}  // namespace core
