#pragma once
// Starting scan and hash jobs: the one implementation behind the commands scan_start and hash_start
// and behind the assistant's job tools. A start checks the volume, registers the job (a scan first
// cancels every running or paused job of its volume) and starts its detached thread, counted in
// AppState.jobs.threads until it ends; it never waits. Once the jobs were ended for good
// (Jobs::cancel_all_and_wait), a start registers a job that is cancelled at once and starts no thread.
// Thread: any (a pool worker for the commands, the turn's thread for the assistant); takes the
// registry's mutex for the registration only.
#include <cstdint>
#include <string>

#include "desktop/app/app.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/app/texts.hpp"

namespace desktop {

struct ScanStart {
  std::int64_t volume_id = 0;
  bool include_hidden = true;
  bool usage_events = true;  // the assistant's jobs send none
  // A live scan of the volume (running, paused or waiting for it; not cancelled) is answered instead
  // of a new one, which then neither starts nor cancels anything.
  bool reuse_live = false;
};

struct HashStart {
  std::int64_t volume_id = 0;
  std::uint64_t min_size = 0;
  bool usage_events = true;
  std::string no_index_message = kIndexNeededMessage;
  // As for scans: a live hash run of the volume is answered instead, whatever its min_size.
  bool reuse_live = false;
};

// The new job id ("scan-{n}", "hash-{n}") or, with reuse_live, the live job's id; or the error text.
// Nothing is registered on error.
Outcome<std::string> start_scan_job(const App& app, AppState& state, const ScanStart& request);
Outcome<std::string> start_hash_job(const App& app, AppState& state, const HashStart& request);

// "external" for a root on a removable-disk mount point (/Volumes, /media, /run/media, /mnt, whole
// components), else "internal".
std::string volume_kind(const std::string& root_path);

}  // namespace desktop
