#pragma once
// Moving one item to the Trash. The platform's Trash is the only way anything leaves a volume: there is
// no delete and no command line behind it, and a place the Trash cannot serve is an error.
#include <string_view>

#include "core/db/error.hpp"

namespace core::trash {

// `path` is an absolute, already checked path; the entry itself is trashed (a symbolic link is moved,
// never its target). NotFound "path missing: {}" when nothing is there; Other "trash {}: {}" when the
// Trash refuses.
Status trash_path(std::string_view path);

}  // namespace core::trash
