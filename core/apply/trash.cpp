#include "core/apply/trash.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

namespace core::trash {

Status trash_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(Error::invalid_argument("path contains NUL"));
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return fail(Error::not_found(fmt::format("path missing: {}", p)));

  // GIO renames the entry into the Trash of its file system (the home Trash, or the mount's own
  // .Trash-$UID); it never copies and never deletes.
  GFile* file = g_file_new_for_path(p.c_str());
  GError* error = nullptr;
  const bool ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  std::string message = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return fail(Error::other(fmt::format("trash {}: {}", p, message)));
}

}  // namespace core::trash
