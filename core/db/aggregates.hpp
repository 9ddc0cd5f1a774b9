#pragma once
// Tree queries and the directory roll-up. The operations are members of Db (get_children,
// search_nodes, recompute_aggregates, clear_volume_nodes, indexed_tree_bytes); the statement texts
// are public so a test can ask SQLite how it runs them.
#include <string>
#include <string_view>

#include "core/db/db.hpp"

namespace core::aggregates {

// ?1 volume id, ?3 limit.
extern const std::string_view children_of_root_sql;
// ?1 volume id, ?2 parent id, ?3 limit.
extern const std::string_view children_of_parent_sql;
// ?1 volume id, ?2 LIKE pattern, ?3 minimum size or NULL, ?4 limit.
extern const std::string_view search_sql;
// ?1 volume id: id, parent_id, is_dir, size_logical, depth of every node, for the roll-up.
extern const std::string_view volume_nodes_sql;

// The LIKE pattern that matches names containing text as it is ('\' escapes '\', '%' and '_').
std::string contains_pattern(std::string_view text);

}  // namespace core::aggregates
