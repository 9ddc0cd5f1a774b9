#include "core/scan/walker.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/db/aggregates.hpp"
#include "core/db/nodes.hpp"
#include "core/scan/scan_texts.hpp"
#include "core/scan/walk_rules.hpp"
#include "util/text.hpp"

namespace core::scan {

namespace {

// A directory's place in the walk: its name and its parent's record, so a directory waiting in the
// queue holds no path of its own. Walked breadth first, a tree of many folders queues a whole level
// (over a hundred thousand folders here), and two whole paths for each were most of the walk's memory.
// The paths are joined when a walker takes the directory.
struct DirName {
  std::shared_ptr<const DirName> up;  // none for the root
  std::string name;                   // in its parent; empty for the root
  std::string target;                 // where it is listed when not at its parent's path + name: the root
};

// The names from d up to (not including) the first record that answers `stop`, nearest first.
template <class Stop>
std::vector<const DirName*> names_up_to(const DirName& d, Stop stop) {
  std::vector<const DirName*> out;
  for (const DirName* at = &d; at && !stop(*at); at = at->up.get()) out.push_back(at);
  return out;
}

// What a directory is listed at.
std::string walk_path_of(const DirName& d) {
  const auto names = names_up_to(d, [](const DirName& x) { return !x.target.empty() || !x.up; });
  const DirName* base = &d;
  if (!names.empty()) base = names.back()->up.get();
  std::string path = base ? base->target : std::string();
  for (auto it = names.rbegin(); it != names.rend(); ++it) path = join_path(path, (*it)->name);
  return path;
}

// Its path from the volume root, as stored; empty for the root.
std::string rel_path_of(const DirName& d) {
  const auto names = names_up_to(d, [](const DirName& x) { return !x.up; });
  std::string rel;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!rel.empty()) rel += '/';
    rel += (*it)->name;
  }
  return rel;
}

struct WorkItem {
  std::optional<std::int64_t> parent_id;  // the listed directory's own node; empty for the root
  std::shared_ptr<const DirName> dir;
  std::int32_t depth = 0;  // given to this directory's entries
  DirChain chain;          // ends with this directory; empty for the root until it is opened
  bool is_root = false;
};

// A directory being listed, its path joined. Its entries' path hashes continue the hash of its own
// relative path and a slash, so no entry's path is ever built.
struct Listing {
  Listing(const WorkItem& i) : item(i), path(walk_path_of(*i.dir)) {
    const std::string rel = rel_path_of(*i.dir);
    if (!rel.empty()) prefix_hash = db::fnv1a64("/", db::fnv1a64(rel));
  }
  const WorkItem& item;
  std::string path;
  std::uint64_t prefix_hash = db::fnv1a64_basis;
};

struct Subdir {
  std::size_t index;  // of its node within the chunk (then the batch)
  std::shared_ptr<const DirName> dir;
  DirChain chain;
};

// A file with several names (hard links) in a chunk: its node, its identity and its folder. The writer
// lets the first of its names in walk order carry the bytes, whichever walker found it first.
struct SharedFile {
  std::size_t index;  // of its node within the chunk (then the batch)
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const DirName> dir;
};

struct Counters {
  std::uint64_t items = 0, bytes = 0, dirs = 0, files = 0, errors = 0, symlinks_skipped = 0, hidden_skipped = 0;
};

// One message from a walker to the writer: the nodes of one or more directories (the last of them
// possibly in part). Small directories travel together, so the writer is woken once per batch rather
// than once per directory.
struct DirChunk {
  std::vector<NewNode> nodes;
  std::vector<Subdir> subdirs;
  std::vector<SharedFile> shared;
  Counters counts;
  std::uint64_t dirs_done = 0;  // directories whose last nodes are in this chunk
  int root_errno = 0;           // the root itself could not be opened

  bool empty() const { return nodes.empty() && dirs_done == 0 && counts.errors == 0; }
};

class WorkQueue {
 public:
  template <class It>
  void push_all(It first, It last) {
    {
      std::lock_guard lock(mutex_);
      for (; first != last; ++first) items_.push_back(std::move(*first));
    }
    cv_.notify_all();
  }
  void push(WorkItem item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  std::optional<WorkItem> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    WorkItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // Items left in a closed queue are still handed out; a closed, empty queue gives none.
  std::optional<WorkItem> pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    WorkItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<WorkItem> items_;
  bool closed_ = false;
};

// Bounded many-to-one channel. Sending blocks while full and fails once the receiver has gone;
// receiving ends once every sender has gone and nothing is left.
class Channel {
 public:
  Channel(std::size_t capacity, std::size_t senders) : capacity_(capacity), senders_(senders) {}

  bool send(DirChunk&& chunk) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || receiver_gone_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(chunk));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }
  std::optional<DirChunk> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    DirChunk c = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return c;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    not_empty_.notify_all();
  }
  // The writer gives up: pending and future sends fail at once.
  void close_receiver() {
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      items_.clear();
    }
    not_full_.notify_all();
  }
  bool receiver_gone() {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<DirChunk> items_;
  std::size_t capacity_;
  std::size_t senders_;
  bool receiver_gone_ = false;
};

void add(Counters& into, const Counters& c) {
  into.items += c.items;
  into.bytes += c.bytes;
  into.dirs += c.dirs;
  into.files += c.files;
  into.errors += c.errors;
  into.symlinks_skipped += c.symlinks_skipped;
  into.hidden_skipped += c.hidden_skipped;
}

ScanStats to_stats(const Counters& c) {
  ScanStats s;
  s.items = c.items;
  s.bytes = c.bytes;
  s.dirs = c.dirs;
  s.files = c.files;
  s.errors = c.errors;
  s.symlinks_skipped = c.symlinks_skipped;
  s.hidden_skipped = c.hidden_skipped;
  return s;
}

// What the walkers and the writer of one walk share: the work queue, the channel of chunks, the walk's
// settings and flags, and the failure that stops it.
struct WalkState {
  WalkState(std::size_t workers, const ScanOptions& o, const CancelFlag& c, const std::optional<PauseFlag>& p,
            const detail::Hooks& h)
      : channel(2 * workers, workers),
        options(o),
        cancel(c),
        pause(p),
        hooks(h),
        rules{&o.skip_names, o.include_hidden},
        batch(o.effective_batch_size()) {}

  WorkQueue queue;
  Channel channel;
  const ScanOptions& options;
  const CancelFlag& cancel;
  const std::optional<PauseFlag>& pause;
  const detail::Hooks& hooks;
  WalkRules rules;
  std::size_t batch;
  // A walker that could not even report its failure: directory accounting is broken, so the walk stops.
  std::atomic<bool> broken{false};
  std::mutex broken_mutex;
  std::string broken_text;

  bool stopping() { return cancel.is_cancelled() || broken.load() || channel.receiver_gone(); }
};

// Hands the chunk to the writer and starts a fresh one. False when the writer is gone.
bool send_chunk(WalkState& state, DirChunk& chunk) {
  if (state.hooks.on_chunk) state.hooks.on_chunk(chunk.nodes.size(), chunk.dirs_done > 0);
  const bool ok = state.channel.send(std::move(chunk));
  chunk = DirChunk();
  return ok;
}

// The directory could not be read: it counts as an error and as done.
bool failed_listing(const Listing& at, DirChunk& chunk, int err) {
  fmt::print(stderr, "varnholme scan: read_dir {}: {}\n", at.path, util::io_error_text(err));
  ++chunk.counts.errors;
  ++chunk.dirs_done;
  if (at.item.is_root) chunk.root_errno = err;
  return true;
}

void add_node(const Listing& at, DirChunk& chunk, std::string_view name, const Entry& e, bool is_dir,
              std::int64_t size) {
  NewNode& n = chunk.nodes.emplace_back();
  n.parent_id = at.item.parent_id;
  n.name.assign(name);
  n.is_dir = is_dir;
  n.size_logical = size;
  n.mtime = e.mtime;
  n.path_hash = static_cast<std::int64_t>(db::fnv1a64(name, at.prefix_hash));
  n.depth = at.item.depth;
  ++chunk.counts.items;
}

// Counts one classified entry and adds its node when it is kept.
void take_entry(const Listing& at, DirChunk& chunk, std::string_view name, Entry& e) {
  switch (e.kind) {
    case EntryKind::Ignored:
    case EntryKind::Other:
      break;
    case EntryKind::BadName:
      ++chunk.counts.errors;
      break;
    case EntryKind::Hidden:
      ++chunk.counts.hidden_skipped;
      break;
    case EntryKind::StatError:
      fmt::print(stderr, "varnholme scan: metadata {}: {}\n", e.path, util::io_error_text(e.error));
      ++chunk.counts.errors;
      break;
    case EntryKind::LinkSkipped:
      ++chunk.counts.symlinks_skipped;
      break;
    case EntryKind::Dir:
      add_node(at, chunk, name, e, true, 0);
      ++chunk.counts.dirs;
      if (e.descend)
        chunk.subdirs.push_back(
            {chunk.nodes.size() - 1,
             std::make_shared<const DirName>(DirName{at.item.dir, std::string(name), std::string()}),
             at.item.chain.child(e.dev, e.ino)});
      break;
    case EntryKind::File:
      add_node(at, chunk, name, e, false, e.size);
      if (e.nlink > 1) {
        chunk.nodes.back().nlink = static_cast<std::int32_t>(
            std::min<nlink_t>(e.nlink, static_cast<nlink_t>(std::numeric_limits<std::int32_t>::max())));
        chunk.shared.push_back({chunk.nodes.size() - 1, e.dev, e.ino, at.item.dir});
      }
      ++chunk.counts.files;
      chunk.counts.bytes += static_cast<std::uint64_t>(e.size);
      break;
  }
}

// The root is checked before it is opened: a pseudo file system is not walked, and the root's identity
// starts the chain of folders that guards against loops. False when there is nothing to list.
bool prepare_root(const Listing& at, DirChain& chain, DirChunk& chunk) {
  struct stat st {};
  if (::stat(at.path.c_str(), &st) != 0) {
    failed_listing(at, chunk, errno);
    return false;
  }
  if (is_pseudo_filesystem(at.path)) {
    ++chunk.dirs_done;
    return false;
  }
  chain = DirChain().child(st.st_dev, st.st_ino);
  return true;
}

// Lists one directory into `chunk`, sending it whenever it holds a batch. False when the writer is gone.
bool list_directory(WalkState& state, WorkItem& item, DirChunk& chunk) {
  const Listing at(item);
  if (state.hooks.before_list) state.hooks.before_list(at.path);
  if (item.is_root && !prepare_root(at, item.chain, chunk)) return true;
  const auto handle = open_dir(at.path, item.is_root);
  if (!handle) return failed_listing(at, chunk, errno);
  const int fd = dir_fd(handle);

  int read_err = 0;
  while (true) {
    if (state.pause) state.pause->wait_if_paused(state.cancel);
    if (state.cancel.is_cancelled()) break;
    const auto name = next_name(handle, read_err);
    if (!name) {
      if (read_err != 0) {
        fmt::print(stderr, "varnholme scan: entry error: {}\n", util::io_error_text(read_err));
        ++chunk.counts.errors;
      }
      break;
    }
    Entry e = classify_entry(fd, at.path, *name, state.rules, item.chain);
    take_entry(at, chunk, *name, e);
    // Never more than a batch in hand; a walker that cannot deliver abandons the directory.
    if (chunk.nodes.size() >= state.batch && !send_chunk(state, chunk)) return false;
  }
  ++chunk.dirs_done;
  return true;
}

void mark_broken(WalkState& state, const std::string& text) {
  {
    std::lock_guard lock(state.broken_mutex);
    if (state.broken_text.empty()) state.broken_text = text;
  }
  state.broken = true;
  state.queue.close();
}

void worker_loop(WalkState& state) {
  DirChunk chunk;
  try {
    while (!state.stopping()) {
      // Finished directories wait in the chunk while more work is at hand, and go to the writer
      // before this walker would sleep.
      auto item = state.queue.try_pop();
      if (!item) {
        if (!chunk.empty() && !send_chunk(state, chunk)) break;
        item = state.queue.pop();
      }
      if (!item || state.stopping()) break;
      try {
        if (!list_directory(state, *item, chunk)) chunk = DirChunk();
      } catch (const std::exception& ex) {
        // The directory counts as one that could not be read; it must still be reported done, or
        // the writer would wait for it for ever.
        fmt::print(stderr, "varnholme scan: read_dir {}: {}\n", walk_path_of(*item->dir), ex.what());
        ++chunk.counts.errors;
        ++chunk.dirs_done;
      }
    }
    if (!chunk.empty()) send_chunk(state, chunk);
  } catch (const std::exception& ex) {
    mark_broken(state, ex.what());
  } catch (...) {
    mark_broken(state, "unknown failure");
  }
  state.channel.drop_sender();
}

// The directory totals summed from the nodes as they are stored, so the roll-up need not read a
// million rows back. Only for a volume that held no node before the walk: then these are all its
// nodes (jobs of one volume never write its index at once). A directory is stored before anything
// in it, so ids grow down every chain, and folding from the largest id down adds each directory
// into its parent once it is complete; 40 bytes a directory, found by binary search on the ids.
class WalkSums {
 public:
  void add(const std::vector<NewNode>& batch, const std::vector<std::int64_t>& ids) {
    for (std::size_t i = 0; i < batch.size() && usable_; ++i) {
      const NewNode& n = batch[i];
      const std::int32_t parent = n.parent_id ? find(*n.parent_id) : kNone;
      if (n.parent_id && parent == kNone) usable_ = false;
      if (n.is_dir) {
        usable_ = usable_ && (dirs_.empty() || dirs_.back().id < ids[i]) &&
                  dirs_.size() < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
        dirs_.push_back({ids[i], parent});
      } else if (parent != kNone) {
        Dir& p = dirs_[static_cast<std::size_t>(parent)];
        usable_ = usable_ && add_to(p.total, db::counted_size(n)) && add_to(p.files, 1);
      }
    }
  }
  // A file added before whose bytes another of its names carries now.
  void uncount(std::optional<std::int64_t> parent_id, std::int64_t size) {
    if (!parent_id || !usable_) return;
    const std::int32_t parent = find(*parent_id);
    usable_ = parent != kNone && add_to(dirs_[static_cast<std::size_t>(parent)].total, -size);
  }
  // Every directory's totals in id order; none when a sum overflowed or the order did not hold, and
  // the roll-up from the file then decides.
  std::optional<std::vector<db::DirTotals>> finish() {
    for (std::size_t i = dirs_.size(); i-- > 0 && usable_;) {
      const Dir& d = dirs_[i];
      if (d.parent == kNone) continue;
      Dir& p = dirs_[static_cast<std::size_t>(d.parent)];
      usable_ = add_to(p.total, d.total) && add_to(p.files, d.files) && add_to(p.dirs, d.dirs) && add_to(p.dirs, 1);
    }
    if (!usable_) return std::nullopt;
    std::vector<db::DirTotals> out;
    out.reserve(dirs_.size());
    for (const Dir& d : dirs_) out.push_back({d.id, std::nullopt, 0, d.total, d.files, d.dirs});
    return out;
  }

 private:
  static constexpr std::int32_t kNone = -1;
  struct Dir {
    std::int64_t id;
    std::int32_t parent;  // index in dirs_
    std::int64_t total = 0, files = 0, dirs = 0;
  };
  static bool add_to(std::int64_t& into, std::int64_t v) { return !__builtin_add_overflow(into, v, &into); }
  std::int32_t find(std::int64_t id) const {
    auto it = std::lower_bound(dirs_.begin(), dirs_.end(), id, [](const Dir& d, std::int64_t v) { return d.id < v; });
    if (it == dirs_.end() || it->id != id) return kNone;
    return static_cast<std::int32_t>(it - dirs_.begin());
  }
  std::vector<Dir> dirs_;
  bool usable_ = true;
};

// The (device, inode) of every file with several names stored so far. Only those are kept, so a tree
// without hard links never touches it.
struct FileIdHash {
  std::size_t operator()(const std::pair<dev_t, ino_t>& id) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.second) * 0x9e3779b97f4a7c15ULL ^
                                      static_cast<std::uint64_t>(id.first));
  }
};

// Whether the name `a` in folder `dir_a` comes before `b` in `dir_b` in walk order.
bool walks_before(const DirName& dir_a, std::string_view a, const DirName& dir_b, std::string_view b) {
  if (&dir_a == &dir_b) return db::path_order_less(a, b);
  auto path = [](const DirName& dir, std::string_view name) {
    std::string rel = rel_path_of(dir);
    if (!rel.empty()) rel += '/';
    rel += name;
    return rel;
  };
  return db::path_order_less(path(dir_a, a), path(dir_b, b));
}

// Which name of each file with several names carries its bytes: the first in walk order of those
// stored so far. Only such files are kept, so a tree without hard links never touches it. A carrier
// stored already and then passed by a name that comes before it loses its inode at the end of the walk
// (demoted); one still in the batch loses it before it is stored.
class Carriers {
 public:
  // Settles one name of the chunk before its nodes join the batch at `base`. `node_at` gives a node by
  // its place in the batch, the chunk's nodes counted after it.
  template <class NodeAt>
  void take(const SharedFile& f, NewNode& n, std::size_t base, WalkSums* sums, Counters& totals, NodeAt node_at) {
    auto [it, fresh] = by_file_.try_emplace({f.dev, f.ino});
    Carrier& c = it->second;
    if (!fresh) {
      totals.bytes -= static_cast<std::uint64_t>(n.size_logical);
      if (!walks_before(*f.dir, n.name, *c.dir, c.name)) return;
      if (c.stored) {
        demoted_.push_back(c.node);
        if (sums) sums->uncount(c.parent, c.size);
      } else {
        node_at(c.at).inode.reset();
      }
    }
    n.inode = static_cast<std::int64_t>(f.ino);
    c = Carrier{f.dir, n.name, 0, base + f.index, n.parent_id, n.size_logical, false};
    unstored_.push_back(&c);
  }
  // The batch was stored with these ids.
  void stored(const std::vector<std::int64_t>& ids) {
    for (Carrier* c : unstored_) {
      if (c->stored) continue;
      c->node = ids[c->at];
      c->stored = true;
    }
    unstored_.clear();
  }
  // The stored names that no longer carry lose their inode.
  Status demote(Db& db) {
    if (demoted_.empty()) return {};
    auto tx = db::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto st = db.prepare("UPDATE nodes SET inode = NULL WHERE id = ?1");
    if (!st) return fail(st.error());
    for (std::int64_t id : demoted_) {
      st->reset();
      st->bind(1, id);
      if (auto r = st->run(); !r) return r;
    }
    if (auto r = tx->commit(); !r) return r;
    demoted_.clear();
    return {};
  }

 private:
  struct Carrier {
    std::shared_ptr<const DirName> dir;
    std::string name;
    std::int64_t node = 0;  // once stored
    std::size_t at = 0;     // in the batch, until then
    std::optional<std::int64_t> parent;
    std::int64_t size = 0;
    bool stored = false;
  };
  // Node-based, so a carrier's address holds while others are added.
  std::unordered_map<std::pair<dev_t, ino_t>, Carrier, FileIdHash> by_file_;
  std::vector<Carrier*> unstored_;
  std::vector<std::int64_t> demoted_;
};

// Runs on the calling thread; the only user of the database. sums, when given, sees every stored node.
Result<Counters> writer_loop(Db& db, std::int64_t volume_id, WalkState& state, const ProgressFn& on_progress,
                             int& root_errno, WalkSums* sums) {
  std::vector<NewNode> batch;
  batch.reserve(state.batch * 2);
  std::vector<Subdir> pending;
  std::vector<WorkItem> released;
  Counters totals;
  std::uint64_t outstanding = 1;  // the root
  Carriers carriers;

  // Stores the batch and hands its subdirectories to the walkers; returns how many it released.
  auto flush = [&]() -> Result<std::size_t> {
    auto ids = db.insert_nodes_batch(volume_id, batch);
    if (!ids) return fail(ids.error());
    if (sums) sums->add(batch, *ids);
    carriers.stored(*ids);
    released.clear();
    released.reserve(pending.size());
    for (auto& s : pending) {
      const NewNode& n = batch[s.index];
      released.push_back({(*ids)[s.index], std::move(s.dir), n.depth.value_or(0) + 1, std::move(s.chain)});
    }
    const std::size_t count = released.size();
    outstanding += count;
    state.queue.push_all(released.begin(), released.end());
    pending.clear();
    batch.clear();
    if (on_progress)
      on_progress({fmt::format("{} öğe", totals.items), std::nullopt, "walking", totals.items, totals.bytes});
    return count;
  };
  // The walkers stop: nothing they send is taken any more.
  auto give_up = [&](Error e) -> Result<Counters> {
    state.queue.close();
    state.channel.close_receiver();
    return fail(std::move(e));
  };

  while (true) {
    auto chunk = state.channel.recv();
    if (!chunk) {
      if (!batch.empty()) {
        auto r = flush();
        if (!r) return fail(r.error());
      }
      if (auto r = carriers.demote(db); !r) return fail(r.error());
      return totals;
    }
    add(totals, chunk->counts);
    if (chunk->root_errno != 0) root_errno = chunk->root_errno;
    const std::size_t base = batch.size();
    for (auto& s : chunk->subdirs) {
      s.index += base;
      pending.push_back(std::move(s));
    }
    auto node_at = [&](std::size_t at) -> NewNode& { return at < base ? batch[at] : chunk->nodes[at - base]; };
    for (const SharedFile& f : chunk->shared) carriers.take(f, chunk->nodes[f.index], base, sums, totals, node_at);
    for (auto& n : chunk->nodes) batch.push_back(std::move(n));
    outstanding -= chunk->dirs_done;

    if (batch.size() >= state.batch) {
      auto r = flush();
      if (!r) return give_up(r.error());
    }
    if (!state.cancel.is_cancelled()) {
      if (outstanding > 0) continue;
      if (!batch.empty()) {
        auto r = flush();
        if (!r) return give_up(r.error());
        if (*r > 0) continue;
      }
    }
    state.queue.close();
  }
}

// Keeping an index current costs each row a search and an insert in its tree; building it once from
// the finished table is a single sorted pass and far cheaper. So the walk keeps only the unique
// sibling index, which guards against a name stored twice and serves listings and searches while the
// scan runs, and the others are rebuilt afterwards with the very statement text they had, so the
// file's schema ends exactly as it began. Should the process die in between, the next writer's
// migration creates them again.
constexpr const char* kDeferredIndexes[] = {"idx_nodes_volume_parent", "idx_nodes_volume_size", "idx_nodes_path_hash",
                                            "idx_nodes_volume_depth"};

class DeferredIndexes {
 public:
  static Result<DeferredIndexes> drop(Db& db) {
    DeferredIndexes d(db);
    for (const char* name : kDeferredIndexes) {
      std::string sql;
      {
        auto st = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1");
        if (!st) return fail(st.error());
        st->bind(1, name);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row || st->col_null(0)) continue;
        sql = st->col_text(0);
      }
      if (auto r = db.exec(fmt::format("DROP INDEX {}", name)); !r) return fail(r.error());
      d.dropped_.push_back(std::move(sql));
    }
    return d;
  }
  DeferredIndexes(DeferredIndexes&& o) noexcept : db_(o.db_), dropped_(std::move(o.dropped_)) { o.dropped_.clear(); }
  DeferredIndexes& operator=(DeferredIndexes&&) = delete;
  // Only on a way out that failed already: the indexes stay missing until the next writer's migration
  // creates them, so the failure is logged, not returned.
  ~DeferredIndexes() {
    if (auto r = restore(); !r) fmt::print(stderr, "varnholme scan: restoring indexes: {}\n", r.error().text());
  }

  // An index that is back already (a writer's migration ran meanwhile) is left as it is.
  Status restore() {
    while (!dropped_.empty()) {
      if (auto r = db_->exec(if_not_exists(dropped_.back())); !r) return r;
      dropped_.pop_back();
    }
    return {};
  }

 private:
  explicit DeferredIndexes(Db& db) : db_(&db) {}

  // SQLite keeps the statement text without IF NOT EXISTS; put back in, it leaves the stored text
  // unchanged.
  static std::string if_not_exists(const std::string& create) {
    for (std::string_view head : {"CREATE INDEX ", "CREATE UNIQUE INDEX "}) {
      if (create.starts_with(head)) return std::string(head) + "IF NOT EXISTS " + create.substr(head.size());
    }
    return create;
  }
  Db* db_;
  std::vector<std::string> dropped_;
};

// A checkpoint copies the pages of the log into the file and waits for the disk; with automatic ones
// a walk ran one every few of its thousand batches, writing the same table and index pages again each
// time. Held for the scan, they wait for one checkpoint at its end, which writes each page once. The
// log then holds the whole scan, and a crash meanwhile leaves what any crash leaves: committed batches
// that the next open reads back from the log.
class OneCheckpoint {
 public:
  explicit OneCheckpoint(Db& db) : truncated_(db, "scan"), automatic_(db, "wal_autocheckpoint", 0) {}
  OneCheckpoint(const OneCheckpoint&) = delete;
  OneCheckpoint& operator=(const OneCheckpoint&) = delete;

 private:
  db::LogTruncatedAtEnd truncated_;  // declared first: runs last, after automatic checkpoints are back
  db::ScopedPragma automatic_;
};

}  // namespace

std::string error_suffix(const ScanStats& s) {
  std::string out;
  if (s.errors) out += fmt::format(" · {} okuma hatası", s.errors);
  if (s.symlinks_skipped) out += fmt::format(" · {} symlink atlandı", s.symlinks_skipped);
  if (s.hidden_skipped) out += fmt::format(" · {} gizli atlandı", s.hidden_skipped);
  return out;
}

Result<ScanStats> scan_volume(Db& db, std::int64_t volume_id, const ScanOptions& options, const CancelFlag& cancel,
                              const std::optional<PauseFlag>& pause, const ProgressFn& on_progress) {
  static const detail::Hooks none;
  return detail::scan_volume(db, volume_id, options, cancel, pause, on_progress, none);
}

namespace {

// Starts the walkers on the queued root. Threads that did start carry the walk; the senders that never
// started are gone. Fails only when none started.
Result<std::vector<std::thread>> start_walkers(WalkState& state, std::size_t workers, const detail::Hooks& hooks) {
  std::vector<std::thread> threads;
  threads.reserve(workers);
  std::string start_error;
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      if (hooks.allow_thread_start && !hooks.allow_thread_start(i))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      threads.emplace_back([&state] { worker_loop(state); });
    } catch (const std::exception& ex) {
      if (start_error.empty()) start_error = ex.what();
      state.channel.drop_sender();
    }
  }
  if (threads.empty()) return fail(Error::other(fmt::format("could not start walker threads: {}", start_error)));
  return threads;
}

// Runs the writer on this thread until the walk ends, then joins the walkers. Whatever the writer
// throws becomes its failure.
Result<Counters> walk(Db& db, std::int64_t volume_id, WalkState& state, std::vector<std::thread>& threads,
                      const ProgressFn& on_progress, int& root_errno, WalkSums* sums) {
  Result<Counters> written = fail(Error::other("scan writer did not run"));
  try {
    written = writer_loop(db, volume_id, state, on_progress, root_errno, sums);
  } catch (const std::exception& ex) {
    written = fail(Error::other(fmt::format("scan writer failed: {}", ex.what())));
  } catch (...) {
    written = fail(Error::other("scan writer failed"));
  }
  if (!written) {
    state.queue.close();
    state.channel.close_receiver();
  }
  for (auto& t : threads) t.join();
  return written;
}

// Before the index rebuild, whose sorter holds as much again as the page cache: the cache's pages
// go (the rebuild reads the table through it from the start anyway) and the heap the walk's queue
// and the cache left free goes back to the system, so the sorter's memory replaces theirs instead of
// coming on top. Peak RSS on a tree of 273,508 folders: 148 MB without either, 141 MB with the cache
// released, 126-136 MB with both.
void give_back_memory(Db& db) {
  sqlite3_db_release_memory(db.raw());
  malloc_trim(0);
}

// Whether the volume holds no node (one index seek).
Result<bool> volume_is_empty(Db& db, std::int64_t volume_id) {
  auto st = db.prepare("SELECT NOT EXISTS (SELECT 1 FROM nodes WHERE volume_id = ?1)");
  if (!st) return fail(st.error());
  st->bind(1, volume_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  return st->col_i64(0) != 0;
}

// The totals summed during the walk when it had them all; else read from the file.
Status roll_up(Db& db, std::int64_t volume_id, std::optional<WalkSums>& sums) {
  if (sums) {
    if (auto dirs = sums->finish()) return db::replace_aggregates(db, volume_id, *dirs);
  }
  return db.recompute_aggregates(volume_id);
}

}  // namespace

Result<ScanStats> detail::scan_volume(Db& db, std::int64_t volume_id, const ScanOptions& options,
                                      const CancelFlag& cancel, const std::optional<PauseFlag>& pause,
                                      const ProgressFn& on_progress, const Hooks& hooks) {
  auto report = [&](const char* phase, std::string message, std::uint64_t items, std::uint64_t bytes) {
    if (on_progress) on_progress({std::move(message), std::nullopt, phase, items, bytes});
  };
  const std::size_t workers = options.effective_worker_count();

  if (options.clear_existing) {
    report("clearing", kClearingMessage, 0, 0);
    if (auto r = db.clear_volume_nodes(volume_id); !r) return fail(r.error());
  }
  if (auto r = db.set_aggregates_valid(volume_id, false); !r) return fail(r.error());
  report("walking", kWalkingMessage, 0, 0);
  if (cancel.is_cancelled()) {
    report("cancelled", "cancelled before walk", 0, 0);
    ScanStats s;
    s.cancelled = true;
    return s;
  }

  // The node table and its indexes outgrow SQLite's default 2 MiB cache early, and every page evicted
  // mid-walk is read back for the next batch or the roll-up. 32 MiB holds what the walk touches (the
  // table and the sibling index grow at their ends: folders are stored in the order they were found)
  // and walks as fast as 64 did; the index rebuild's sorter also takes its memory budget from it.
  auto empty = volume_is_empty(db, volume_id);
  if (!empty) return fail(empty.error());
  std::optional<WalkSums> sums;
  if (*empty) sums.emplace();
  OneCheckpoint checkpoint(db);
  db::ScopedPragma cache(db, "cache_size", -32 * 1024);
  auto deferred = DeferredIndexes::drop(db);
  if (!deferred) return fail(deferred.error());

  WalkState state(workers, options, cancel, pause, hooks);
  WorkItem root;
  root.dir = std::make_shared<const DirName>(DirName{nullptr, {}, options.root.native()});
  root.is_root = true;
  state.queue.push(std::move(root));
  auto threads = start_walkers(state, workers, hooks);
  if (!threads) return fail(threads.error());

  int root_errno = 0;
  auto written = walk(db, volume_id, state, *threads, on_progress, root_errno, sums ? &*sums : nullptr);
  if (!written) return fail(written.error());
  give_back_memory(db);
  if (auto r = deferred->restore(); !r) return fail(r.error());
  if (state.broken) return fail(Error::other(fmt::format("scan walker failed: {}", state.broken_text)));
  if (root_errno != 0)
    return fail(Error::io_text(fmt::format("read_dir {}: {}", options.root.native(), util::io_error_text(root_errno))));

  ScanStats stats = to_stats(*written);
  if (cancel.is_cancelled()) {
    stats.cancelled = true;
    report("cancelled", scan_cancelled_text(stats.files, error_suffix(stats)), stats.items, stats.bytes);
    return stats;
  }
  report("aggregating", "recomputing directory aggregates", stats.items, stats.bytes);
  if (auto r = roll_up(db, volume_id, sums); !r) return fail(r.error());
  if (auto r = db.set_aggregates_valid(volume_id, true); !r) return fail(r.error());
  if (auto r = db.set_volume_last_scan(volume_id); !r) return fail(r.error());
  report("done", scan_done_text(stats.files, stats.dirs, error_suffix(stats)), stats.items, stats.bytes);
  return stats;
}

}  // namespace core::scan
