// The dispatcher's argument reader: every accessor over any argument text, and the action lists.
#include "desktop/bridge/args.hpp"
#include "fuzz_support.hpp"

// Puts one input to two uses: as the argument text of an Args queried under a handful of keys, the
// empty one included, and then as JSON for the action reader. The accessors run outside the try
// block, so an exception escaping from them ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(fuzz::text(data, size));
  desktop::Args args("fuzz_command", in);
  for (const char* key : {"id", "volumeId", "path", "code", "actions", ""}) {
    (void)args.i64(key);
    (void)args.opt_i64(key);
    (void)args.u64(key);
    (void)args.opt_u64(key);
    (void)args.opt_i32(key);
    (void)args.boolean(key);
    (void)args.opt_bool(key);
    (void)args.text(key);
    (void)args.opt_text(key);
    (void)args.raw(key);
  }
  (void)args.actions("actions");
  desktop::DuplicateKeys dups;
  try {
    // Text refused with an exception is an ordinary outcome here and is dropped by the handler
    // below.
    const auto value = desktop::parse_with_duplicates(in, dups);
    (void)dups.at("");
    (void)dups.at("/actions/0");
    if (value.is_array()) (void)desktop::read_actions(value, dups, "");
  } catch (const std::exception&) {
  }
  return 0;
}
