#pragma once
// Holds the reads of one volume index while start-up brings it in step with what the previous
// process left owed to it (entries it sent to the Trash): no read sees that index before, or half
// way through, so a listing never offers a trashed file and never changes under the page a moment
// after it answered.
// Thread: any. A read waits before it takes the query cache's mutex, so the work it waits for may
// take that mutex.
#include <filesystem>

namespace desktop {

class IndexReadHold {
 public:
  // Reads of the index file wait from now until the hold goes.
  explicit IndexReadHold(const std::filesystem::path& index_path);
  IndexReadHold(IndexReadHold&& o) noexcept : path_(std::move(o.path_)), held_(o.held_) { o.held_ = false; }
  IndexReadHold& operator=(IndexReadHold&&) = delete;
  IndexReadHold(const IndexReadHold&) = delete;
  ~IndexReadHold() { release(); }

  // Lets the reads through; a second call does nothing.
  void release();

 private:
  std::filesystem::path path_;
  bool held_ = true;
};

// Waits while a hold on that index file is in place; returns at once when there is none.
void wait_for_index_reads(const std::filesystem::path& index_path);

}  // namespace desktop
