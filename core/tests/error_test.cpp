#include <gtest/gtest.h>

#include <cerrno>

#include "core/db/error.hpp"

TEST(ErrorText, EveryKindDisplaysItsTemplate) {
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
