// A data folder whose registry and index have damaged pages, read through the start-up routine and the
// commands that read them. SQLite's own page check passes many such files (a name holding NUL bytes,
// a row pointing past its page), so what the engine does with their rows is what is tried here.
//
// The files are real: made once per process by adding a folder of this target's own, scanning and
// hashing it; every input then patches copies of them before they are put in place. Input: a list of
// steps, each
//   [what] [page: 2 bytes] [offset: 2 bytes] [n] [n bytes]
// `what` bit 0 picks the file (0 the index, 1 the registry); with bit 1 set the file is cut short at
// that page and offset instead (n and its bytes follow all the same). Page and offset wrap around the
// file's pages. The last two bytes of the input, when present, pick a parent node and a duplicate
// group for the reads that take one.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/app/app.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/bridge/dispatch.hpp"
#include "desktop/indexes/data_layout.hpp"
#include "desktop/indexes/query_cache.hpp"
#include "fuzz_support.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;

namespace {

// Calls the real dispatcher and waits for its one answer.
desktop::Outcome<std::string> call(desktop::App& app, const std::string& name, const util::json& args) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<desktop::Outcome<std::string>> got;
  desktop::dispatch(app, name, util::dump(args), [&](desktop::Outcome<std::string> a) {
    std::lock_guard l(m);
    got = std::move(a);
    cv.notify_all();
  });
  std::unique_lock l(m);
  cv.wait(l, [&] { return got.has_value(); });
  return std::move(*got);
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& bytes) {
  desktop::remove_sqlite_bundle(p);
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Waits for a job (scan or hash) to end; aborts when it fails, since the files would not be real ones.
void wait_job(desktop::App& app, const desktop::Outcome<std::string>& started) {
  if (!started) std::abort();
  const std::string job = util::json::parse(*started).get<std::string>();
  for (;;) {
    auto s = call(app, "hash_status", {{"jobId", job}});
    if (!s) std::abort();
    const std::string state = util::json::parse(*s).value("state", "");
    if (state == "done") return;
    if (state != "running" && state != "paused") std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct Folder {
  desktop::App app;
  fs::path data_dir;
  fs::path index;
  fs::path registry;
  std::string index_bytes;
  std::string registry_bytes;
  std::int64_t volume = 0;
};

// A scanned and hashed folder of a few hundred files: names of every kind the search reads, folders
// deep enough for paths, and copies for duplicate groups.
Folder& folder() {
  static Folder* f = [] {
    auto* out = new Folder();  // lives until the process ends
    const fs::path root = fuzz::scratch_dir() / "tree";
    for (int d = 0; d < 8; ++d) {
      const fs::path dir = root / ("dir-" + std::to_string(d)) / ("alt Klasör " + std::to_string(d));
      fs::create_directories(dir);
      for (int i = 0; i < 40; ++i) {
        std::ofstream(dir / ("file-" + std::to_string(i) + (i % 3 ? ".txt" : ".JPG"))) << "content " << (i % 7);
      }
      std::ofstream(dir / "çizim.png") << "drawing " << d;
    }
    out->data_dir = fuzz::scratch_dir() / "data";
    out->app.set_data_dir(out->data_dir);
    out->app.set_emitter([](const std::string&, const std::string&) { return true; });
    auto state = desktop::setup_app_state(out->app);
    if (!state) std::abort();
    if ((*state)->start_clean_up.valid()) (*state)->start_clean_up.wait();
    auto added = call(out->app, "volume_add", {{"path", root.string()}});
    if (!added) std::abort();
    const std::int64_t volume = out->volume = util::json::parse(*added)["id"].get<std::int64_t>();
    wait_job(out->app, call(out->app, "scan_start", {{"volumeId", volume}}));
    wait_job(out->app, call(out->app, "hash_start", {{"volumeId", volume}, {"minSize", 1}}));
    desktop::close_query_cache();  // folds the logs in: each database is one file
    out->index = (*state)->layout.volume_index_path(volume);
    out->registry = (*state)->layout.registry_path;
    out->index_bytes = bytes_of(out->index);
    out->registry_bytes = bytes_of(out->registry);
    if (out->index_bytes.size() < 4096 || out->registry_bytes.size() < 4096) std::abort();
    return out;
  }();
  return *f;
}

std::size_t page_size_of(const std::string& db) {
  const std::size_t size = (static_cast<unsigned char>(db[16]) << 8) | static_cast<unsigned char>(db[17]);
  return size == 1 ? 65536 : size < 512 ? 4096 : size;
}

// Applies the steps to copies of the two files.
void damage(std::string_view in, std::string& index, std::string& registry) {
  const std::size_t index_page = page_size_of(index), registry_page = page_size_of(registry);
  while (in.size() >= 6) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
    const bool in_registry = (byte(0) & 1) != 0, cut = (byte(0) & 2) != 0;
    std::string& file = in_registry ? registry : index;
    const std::size_t page = in_registry ? registry_page : index_page;
    const std::size_t pages = std::max<std::size_t>(1, file.size() / page);
    const std::size_t at = ((byte(1) << 8 | byte(2)) % pages) * page + ((byte(3) << 8 | byte(4)) % page);
    const std::size_t n = std::min<std::size_t>(byte(5), in.size() - 6);
    const std::string_view bytes = in.substr(6, n);
    in.remove_prefix(6 + n);
    if (cut) {
      file.resize(std::min(file.size(), at));
    } else if (at < file.size()) {
      file.replace(at, std::min(bytes.size(), file.size() - at), bytes.substr(0, file.size() - at));
    }
  }
}

// Set-aside files of earlier runs, so the folder does not fill up.
void clear_set_aside(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".damaged-") != std::string::npos) fs::remove_all(it->path(), ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Folder& f = folder();
  const std::string_view in = fuzz::text(data, size);
  std::string index = f.index_bytes, registry = f.registry_bytes;
  damage(in, index, registry);
  const std::int64_t parent = size >= 2 ? data[size - 2] : 1;
  const std::int64_t group = size >= 1 ? data[size - 1] : 1;

  desktop::close_query_cache();
  clear_set_aside(f.data_dir);
  clear_set_aside(f.data_dir / "indexes");
  put(f.index, index);
  put(f.registry, registry);
  desktop::invalidate_volume_query_cache(f.volume);

  // What a start finds first: the registry and the indexes, checked and set aside when unreadable.
  std::vector<desktop::StartNotice> notices;
  (void)desktop::init_registry(f.data_dir, &notices);

  const std::int64_t v = f.volume;
  const std::pair<const char*, util::json> reads[] = {
      {"volumes_list", util::json::object()},
      {"query_children", {{"volumeId", v}}},
      {"query_children", {{"volumeId", v}, {"parentId", parent}}},
      {"query_search", {{"volumeId", v}, {"q", "file-1"}}},
      {"query_search", {{"volumeId", v}, {"q", "e"}, {"minSize", 3}}},
      {"query_search", {{"volumeId", v}, {"q", "çizim"}}},
      {"dup_list", {{"volumeId", v}}},
      {"dup_group_files", {{"volumeId", v}, {"groupId", group}}},
      {"draft_list", util::json::object()},
  };
  // Answers are not looked at: rows or an error text are both fine; a crash or a sanitizer report is not.
  for (const auto& [name, args] : reads) (void)call(f.app, name, args);
  return 0;
}
