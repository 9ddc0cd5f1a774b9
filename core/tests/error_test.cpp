/*
 * Pins the exact text each error constructor produces, and checks that errors from the operating
 * system also carry the error number and path as separate fields. Other tests compare these texts
 * word for word, so changing a template affects them as well.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/db/error.hpp"

TEST(ErrorText, EveryKindDisplaysItsTemplate) {
  // The number in the io text is the errno value, and the words are the system's description of
  // it.
  struct Case {
    core::Error error;
    const char* text;
  } cases[] = {
      {core::Error::sqlite("no such table: x"), "sqlite: no such table: x"},
      {core::Error::invalid_argument("bad"), "invalid argument: bad"},
      {core::Error::not_found("volume 7"), "not found: volume 7"},
      {core::Error::io(ENOENT), "io: No such file or directory (os error 2)"},
      {core::Error::draft_not_approved(), "draft not approved"},
      {core::Error::path_escapes_root("/etc"), "path escapes volume root: /etc"},
      {core::Error::invalid_draft_state("applied"), "invalid draft state: applied"},
      {core::Error::destination_exists("/a/b"), "destination exists and overwrite is false: /a/b"},
      {core::Error::cross_device_move("/a", "/b"),
       "cross-device move not implemented (EXDEV): /a → /b — copy+delete not supported; keep move on same volume"},
      {core::Error::other("plain"), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(ErrorText, OsErrorsKeepErrnoAndPathBesideTheText) {
  // The io text leaves the path out, so callers must take it from the field, which is empty when
  // none was given. With os_call the field may differ from the path in the message: here mkdir
  // names /v/f/sub, but /v/f is what is not a directory.
  struct Case {
    core::Error error;
    core::ErrorKind kind;
    const char* text;
    int os_error;
    const char* path;
  } cases[] = {
      {core::Error::io(ENOENT, "/v/gone"), core::ErrorKind::Io, "io: No such file or directory (os error 2)", ENOENT,
       "/v/gone"},
      {core::Error::io(EACCES), core::ErrorKind::Io, "io: Permission denied (os error 13)", EACCES, ""},
      {core::Error::os_call("mkdir /v/f/sub", ENOTDIR, "/v/f"), core::ErrorKind::Other,
       "mkdir /v/f/sub: Not a directory (os error 20)", ENOTDIR, "/v/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.os_error, c.os_error);
    EXPECT_EQ(c.error.path, c.path);
  }
}
