/*
 * Keeps drafts in the database and moves them through their states. Creation checks the paths,
 * then writes the action list twice in one transaction: as JSON in the draft's row and as one row
 * per action. Reading prefers the JSON and falls back to the rows, and the summary is computed
 * anew from whichever list was read. The three state changes share one helper that reads the draft
 * first and then updates it only if its status still permits the step.
 */
#include "core/draft/store.hpp"

#include <openssl/rand.h>

#include <bit>
#include <initializer_list>
#include <random>

#include <fmt/format.h>

#include "core/draft/validate.hpp"

namespace core::draft {
namespace {

Error no_draft(std::string_view id) { return Error::not_found(fmt::format("draft {}", id)); }

// The draft_actions row of one action: kind, src, dst, bytes.
struct ActionRow {
  std::string_view src;
  std::optional<std::string_view> dst;
  std::optional<std::int64_t> bytes;
};

// The text fields are views into the action, which must stay alive until the row has been written.
// SQLite integers are signed, so the byte count keeps its bits and not its value: 2^64 - 1 is
// stored as -1, and load_actions casts it back.
ActionRow row_of(const Action& action) {
  if (auto* t = std::get_if<Trash>(&action)) return {t->path, std::nullopt, std::bit_cast<std::int64_t>(t->bytes)};
  if (auto* m = std::get_if<Move>(&action)) return {m->from, m->to, std::nullopt};
  if (auto* r = std::get_if<Rename>(&action)) return {r->from, r->to, std::nullopt};
  return {std::get<Mkdir>(action).path, std::nullopt, std::nullopt};
}

// The current status text, or NotFound.
Result<std::string> current_status(Db& db, std::string_view id) {
  auto stmt = db.prepare("SELECT status FROM drafts WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(no_draft(id));
  return stmt->get_text(0);
}

// One conditional UPDATE: the draft moves to `to` only while its status is one of `from`. When no row
// changed, the status read afterwards tells which error applies.
Status transition(Db& db, std::string_view id, DraftStatus to, std::initializer_list<DraftStatus> from,
                  std::string_view verb) {
  // Loads the whole draft, so an unknown id, an unknown status or a failure to load its actions
  // ends the call before anything is written.
  auto draft = draft_get(db, id);
  if (!draft) return fail(std::move(draft.error()));
  auto refused = [&](std::string_view status) {
    return Error::invalid_draft_state(fmt::format("cannot {} from {}", verb, status));
  };
  bool allowed = false;
  for (auto s : from) allowed = allowed || draft->status == s;
  if (!allowed) return fail(refused(status_text(draft->status)));

  std::string sql = "UPDATE drafts SET status = ?1 WHERE id = ?2 AND status IN (";
  // Adds one placeholder per permitted status, numbered from 3 because 1 and 2 are the new status
  // and the id. Rejecting, with two permitted states, gives "status IN (?3, ?4)", and the loop
  // below binds in the same order.
  for (std::size_t k = 0; k < from.size(); ++k) sql += k ? ", ?" + std::to_string(k + 3) : "?" + std::to_string(k + 3);
  sql += ")";
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, status_text(to)).bind(2, id);
  int idx = 3;
  for (auto s : from) stmt->bind(idx++, status_text(s));
  if (auto r = stmt->run(); !r) return r;
  // The count belongs to the latest write on this connection, so it must be read before another
  // write runs.
  if (sqlite3_changes(db.raw()) > 0) return {};

  // Another connection changed or removed the draft between the read and the update.
  auto now = current_status(db, id);
  if (!now) return fail(std::move(now.error()));
  // Names the status found now, not the one read at the start: an approval that loses to a
  // rejection reports "cannot approve from rejected".
  return fail(refused(*now));
}

}  // namespace

std::string new_uuid_v4() {
  unsigned char b[16];
  // RAND_bytes returns 1 on success; otherwise the bytes come from std::random_device, one call
  // for each.
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // Sets the version and variant bits and leaves the others random. A byte 6 of 0xab becomes 0x4b,
  // so that group starts with 4; a byte 8 of 0xff becomes 0xbf, so its group starts with 8, 9, a
  // or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  static constexpr char hex[] = "0123456789abcdef";
  for (int k = 0; k < 16; ++k) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    out += hex[b[k] >> 4];
    out += hex[b[k] & 0x0f];
  }
  return out;
}

Result<Draft> draft_create(Db& db, std::vector<Action> actions, const std::vector<std::string>& root_texts,
                           const std::vector<std::string>& own_folders) {
  if (actions.empty()) return fail(Error::invalid_argument("draft must have at least one action"));
  // Runs before the transaction begins, so a refused path leaves the database untouched.
  if (auto ok = validate_action_paths(actions, root_texts, own_folders); !ok) return fail(std::move(ok.error()));

  // The action list stays empty for now because the inserts below still read `actions`; it is
  // moved in after the commit.
  Draft draft{new_uuid_v4(), DraftStatus::Proposed, summarize(actions), {}};
  const std::string json = to_json_text(actions);

  auto tx = db::Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  {
    auto ins = db.prepare("INSERT INTO drafts (id, status, summary_json) VALUES (?1, ?2, ?3)");
    if (!ins) return fail(std::move(ins.error()));
    // The summary_json column receives the full action list as JSON, not the readable summary,
    // which is only returned.
    ins->bind(1, draft.id).bind(2, status_text(DraftStatus::Proposed)).bind(3, json);
    if (auto r = ins->run(); !r) return fail(std::move(r.error()));
  }
  auto ins = db.prepare(
      "INSERT INTO draft_actions (draft_id, kind, src, dst, bytes, state)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, 'pending')");
  if (!ins) return fail(std::move(ins.error()));
  for (const auto& action : actions) {
    ActionRow row = row_of(action);
    // SQLite takes new bindings only on a statement that has been reset after its last run. All
    // five parameters are bound again each time, so nothing carries over from the previous action.
    ins->reset();
    ins->bind(1, draft.id).bind(2, kind_tag(action)).bind(3, row.src).bind(4, row.dst).bind(5, row.bytes);
    if (auto r = ins->run(); !r) return fail(std::move(r.error()));
  }
  if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
  draft.actions = std::move(actions);
  return draft;
}

// An unknown id is no error here: without a draft row or action rows the result is an empty list.
// draft_get reports NotFound because it reads the status first.
Result<std::vector<Action>> load_actions(Db& db, std::string_view id) {
  {
    auto stmt = db.prepare("SELECT summary_json FROM drafts WHERE id = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (*row) {
      auto text = stmt->get_text(0);
      if (!text) return fail(std::move(text.error()));
      // An empty or unreadable list counts as absent: the rows below are the fallback.
      if (!text->empty())
        if (auto actions = actions_from_json_text(*text)) return std::move(*actions);
    }
  }
  // The id order restores the order in which draft_create inserted the actions.
  auto stmt = db.prepare("SELECT kind, src, dst, bytes FROM draft_actions WHERE draft_id = ?1 ORDER BY id ASC");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, id);
  std::vector<Action> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    const std::string kind = stmt->col_text(0);
    std::string src = stmt->col_text(1), dst = stmt->col_text(2);
    if (kind == "trash") {
      out.push_back(Trash{std::move(src), std::bit_cast<std::uint64_t>(stmt->col_i64(3))});
    } else if (kind == "move") {
      out.push_back(Move{std::move(src), std::move(dst)});
    } else if (kind == "rename") {
      out.push_back(Rename{std::move(src), std::move(dst)});
    } else if (kind == "mkdir") {
      out.push_back(Mkdir{std::move(src)});
    } else {
      return fail(Error::invalid_argument(fmt::format("unknown action kind: {}", kind)));
    }
  }
  return out;
}

Result<Draft> draft_get(Db& db, std::string_view id) {
  // This local hides the function status_text for the rest of the body.
  auto status_text = current_status(db, id);
  if (!status_text) return fail(std::move(status_text.error()));
  auto status = parse_status(*status_text);
  if (!status) return fail(std::move(status.error()));
  auto actions = load_actions(db, id);
  if (!actions) return fail(std::move(actions.error()));
  // Braced initializers are evaluated left to right, so summarize reads the list before the last
  // one moves it away. Swapping the two members in Draft would summarize an emptied list.
  Draft d{std::string(id), *status, summarize(*actions), std::move(*actions)};
  return d;
}

Result<std::vector<Draft>> draft_list(Db& db) {
  // Collects the ids first, so the listing query is finished before draft_get runs its own queries
  // for each draft.
  std::vector<std::string> ids;
  {
    // rowid follows insertion, so drafts created within one second keep a stable order.
    auto stmt = db.prepare("SELECT id FROM drafts ORDER BY created_at DESC, rowid DESC");
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto id = stmt->get_text(0);
      if (!id) return fail(std::move(id.error()));
      ids.push_back(std::move(*id));
    }
  }
  std::vector<Draft> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto d = draft_get(db, id);
    // One draft that cannot be loaded, or that was removed since the ids were read, fails the
    // whole list.
    if (!d) return fail(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

// Only a proposed draft qualifies, so approving twice fails with "cannot approve from approved".
Status draft_approve(Db& db, std::string_view id) {
  return transition(db, id, DraftStatus::Approved, {DraftStatus::Proposed}, "approve");
}

Status draft_reject(Db& db, std::string_view id) {
  return transition(db, id, DraftStatus::Rejected, {DraftStatus::Proposed, DraftStatus::Approved}, "reject");
}

Status draft_mark_applied(Db& db, std::string_view id) {
  return transition(db, id, DraftStatus::Applied, {DraftStatus::Approved}, "apply");
}

}  // namespace core::draft
