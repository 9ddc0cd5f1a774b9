#pragma once
// Moving one item to the Trash, as the freedesktop.org Trash describes it: an info file naming the
// original place, created exclusively, then one rename of the item into the Trash's files folder. The
// home Trash serves the file system it lives on; any other file system is served by its top folder's
// .Trash/$uid (when the administrator made a sticky .Trash) or .Trash-$uid. The item is reached
// through its parent folder's descriptor, never by path, and nothing is ever deleted: an item the Trash
// cannot take stays where it is.
#include <string>
#include <string_view>

#include "core/db/error.hpp"

namespace core::apply {

// Trashes the entry `name` of the folder `parent_fd`; `path` is its checked absolute path, written into
// the info file and the error texts. The entry itself goes (a symbolic link is moved, never its
// target). NotFound "path missing: {}" when nothing is there; Other "trash {}: {}" when no Trash serves
// it (a system-internal mount, a Trash folder or its files/ or info/ that is not the user's own or that
// others may write into, another device). The home Trash's files/ and info/ may be writable by the
// user's private group (the account's primary group, named as the account, with no other member in
// any group entry of its gid).
Status trash_entry(int parent_fd, std::string_view name, const std::string& path);

// The same for an absolute, already checked path; its parent is opened by path.
Status trash_path(std::string_view path);

// Removes, from the Trash that would serve `path`, the info files this app wrote whose item never
// arrived because the writing process ended between the two steps: at once when the writer ran in this
// boot and process-id namespace and runs no more, otherwise only when a week old. Other programs'
// files stay.
// (Each Trash is also swept once per process when something is first trashed into it.)
void remove_stray_info(const std::string& path);

// True when a Trash that would serve `path` holds an entry whose info file names exactly `path`. The
// parent folder of `path` must exist (it tells the file system). Reads every info file of that Trash.
bool trash_holds(const std::string& path);

}  // namespace core::apply
