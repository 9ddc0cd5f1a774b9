#include "desktop/commands/draft_sizes.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "core/security/allowlist.hpp"
#include "desktop/commands/command_support.hpp"
#include "desktop/indexes/query_cache.hpp"

namespace desktop {

namespace {

// One entry by its name under a parent (-1 for the top level), on the sibling index.
constexpr std::string_view kEntrySql =
    "SELECT n.id, n.is_dir, n.size_logical, a.total_size "
    "FROM nodes n INDEXED BY idx_nodes_sibling_name LEFT JOIN dir_aggregates a ON a.node_id = n.id "
    "WHERE n.volume_id = ?1 AND ifnull(n.parent_id, -1) = ?2 AND n.name = ?3";

// The size the index gives the entry at `rel_path` (names joined by '/'), or none when it has no entry
// there.
core::Result<std::optional<std::uint64_t>> indexed_size(core::Db& db, std::int64_t volume_id,
                                                        std::string_view rel_path) {
  auto st = db.cached(kEntrySql);
  if (!st) return core::fail(st.error());
  std::int64_t parent = -1;
  std::optional<std::uint64_t> size;
  for (std::size_t at = 0; at <= rel_path.size();) {
    std::size_t slash = rel_path.find('/', at);
    if (slash == std::string_view::npos) slash = rel_path.size();
    const std::string_view name = rel_path.substr(at, slash - at);
    at = slash + 1;
    if (name.empty()) continue;
    st->reset();
    st->bind(1, volume_id).bind(2, parent).bind(3, name);
    auto row = st->step();
    if (!row) return core::fail(row.error());
    if (!*row) return std::optional<std::uint64_t>{};
    auto id = st->get_i64(0);
    auto is_dir = st->get_i64(1);
    auto own = st->get_i64(2);
    auto total = st->get_opt_i64(3);
    if (!id || !is_dir || !own || !total) return core::fail(core::Error::sqlite("unreadable node row"));
    parent = *id;
    const std::int64_t bytes = *is_dir ? total->value_or(0) : *own;
    size = bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes);
  }
  return size;
}

// The path below a volume's root: the stored root first, then its canonical form.
std::optional<std::string> below_root(std::string_view path, const std::string& root) {
  const std::string lexical = core::security::normalize_lexically(path);
  if (auto rel = core::security::relative_under_root(lexical, root)) return rel;
  if (auto canon = core::security::canonical_path(root)) return core::security::relative_under_root(lexical, *canon);
  return std::nullopt;
}

}  // namespace

void fill_index_bytes(const AppState& state, core::Db& registry, DraftDto& draft) {
  auto volumes = registry.list_volumes();
  if (!volumes) return;
  for (auto& action : draft.actions) {
    if (action.kind != ActionKind::Trash) continue;
    for (const auto& volume : *volumes) {
      auto rel = below_root(action.path, volume.root_path);
      if (!rel) continue;
      const auto index_path = state.layout.volume_index_path(volume.id);
      if (!is_existing_regular_file(index_path)) continue;
      auto size = run_with_volume_index_at(volume.id, index_path,
                                           [&](core::Db& db) { return indexed_size(db, volume.id, *rel); });
      // Volumes may nest: the first index that holds the entry answers.
      if (size && *size) {
        action.index_bytes = **size;
        break;
      }
    }
  }
}

}  // namespace desktop
