// The legacy database left by an older version, as found in the data directory: any bytes as the
// SQLite file whose volume rows are imported into a fresh registry.
#include <fstream>

#include "core/db/db.hpp"
#include "desktop/indexes/data_layout.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto legacy = fuzz::scratch_dir() / "varnholme.db.legacy";
  const auto registry = fuzz::scratch_dir() / "registry.db";
  desktop::remove_sqlite_bundle(legacy);
  desktop::remove_sqlite_bundle(registry);
  std::ofstream(legacy, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  {
    auto db = core::Db::open(registry);
    if (!db || !db->migrate()) return 0;
  }
  (void)desktop::import_volumes_from_legacy(legacy, registry);
  return 0;
}
