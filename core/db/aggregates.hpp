#pragma once
// Tree queries and the directory roll-up. The operations are members of Db (get_children,
// search_nodes, recompute_aggregates, clear_volume_nodes, indexed_tree_bytes); the statement texts
// are public so a test can ask SQLite how it runs them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/db.hpp"

namespace core::db {

// ?1 volume id, ?3 limit.
extern const std::string_view children_of_root_sql;
// ?1 volume id, ?2 parent id, ?3 limit.
extern const std::string_view children_of_parent_sql;
// ?1 volume id, ?2 parent id or -1 for the top level: the number of entries.
extern const std::string_view folder_entries_sql;
// ?1 volume id: the bytes of the top level, as a folder's aggregate counts them.
extern const std::string_view top_level_bytes_sql;
// The name search as one statement, ?1 volume id, ?2 LIKE pattern, ?3 minimum size or NULL, ?4 limit:
// the rows and order Db::search_nodes answers, which runs the statements below instead.
extern const std::string_view search_sql;
// ?1 volume id, ?2 LIKE pattern: the ids of the matching names.
extern const std::string_view search_names_sql;
// ?1 volume id: id and size_logical of every node, largest first.
extern const std::string_view search_by_size_sql;
// ?1 volume id, ?2 minimum size: the directories whose total reaches it.
extern const std::string_view search_dirs_at_least_sql;
// ?1 node id, ?2 volume id: the columns of search_sql for that node.
extern const std::string_view search_row_sql;
// ?1 volume id: id, parent_id, is_dir, the size it adds to totals, depth of every node, for the roll-up.
extern const std::string_view volume_nodes_sql;

// The LIKE pattern that matches names containing text as it is ('\' escapes '\', '%' and '_').
std::string contains_pattern(std::string_view text);

// One directory's recursive totals: bytes and files below it, and directories below it.
struct DirTotals {
  std::int64_t id;
  std::optional<std::int64_t> parent_id;
  std::int64_t depth;
  std::int64_t total = 0, files = 0, dirs = 0;
};

// The roll-up's arithmetic, without SQLite: fed every node of a volume in any order, it folds the
// directories' totals level by level from the deepest up, as one UPDATE per level would. Files keep
// only a sum per parent, so memory grows with the directories, not the files. A file whose parent is
// no directory of the volume counts nowhere.
class RollUp {
 public:
  // is_dir is the stored column: 1 a directory, 0 a file; any other value is passed over.
  // False when a sum overflows 64 bits.
  bool add(std::int64_t id, std::optional<std::int64_t> parent_id, std::int64_t is_dir, std::int64_t size,
           std::int64_t depth);
  // Every directory with its totals, in id order; none when a sum overflows 64 bits.
  std::optional<std::vector<DirTotals>> finish();

 private:
  struct Direct {
    std::int64_t total = 0, files = 0;
  };
  std::vector<DirTotals> dirs_;
  std::unordered_map<std::int64_t, std::size_t> dir_at_;
  std::unordered_map<std::int64_t, Direct> direct_;  // by parent id
};

// Replaces the volume's aggregate rows with dirs (every directory of the volume, as RollUp::finish
// gives them), in one transaction, all rows stamped with one time. Errors: Sqlite; nothing changes then.
Status replace_aggregates(Db& db, std::int64_t volume_id, const std::vector<DirTotals>& dirs);

}  // namespace core::db
