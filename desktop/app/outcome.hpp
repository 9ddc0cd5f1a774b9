#pragma once
// The result type of the desktop side: a value, or the plain error text that reaches the page as it
// is. The engine's core::Error stops at this boundary (callers keep only its text()).
#include <expected>
#include <string>

namespace desktop {

template <class T>
using Outcome = std::expected<T, std::string>;

}  // namespace desktop
