#pragma once
// One command through the app's dispatcher, waited for, as the bench programs drive the app.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/app/app.hpp"
#include "desktop/bridge/dispatch.hpp"
#include "util/json.hpp"

namespace bench {

// The answer's text or the error's; an asynchronous command answers from a pool worker.
inline desktop::Outcome<std::string> dispatched(desktop::App& app, const std::string& name, const util::json& args) {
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

}  // namespace bench
