#pragma once
// Small helpers shared by the files that define commands.
#include <utility>

#include "desktop/bridge/dispatch.hpp"
#include "desktop/indexes/data_layout.hpp"

namespace desktop {

template <class T>
Outcome<std::string> answer_of(const Outcome<T>& r) {
  if (!r) return std::unexpected(r.error());
  return answer_json(to_json(*r));
}

inline Outcome<std::string> answer_of(const Outcome<void>& r) {
  if (!r) return std::unexpected(r.error());
  return answer_null();
}

}  // namespace desktop

// Unwraps an extracted argument or state into `var`, or answers its error from the handler.
#define VARNHOLME_TAKE(var, expr)                            \
  auto var##_arg = (expr);                                   \
  if (!var##_arg) return std::unexpected(var##_arg.error()); \
  auto var = std::move(*var##_arg)
