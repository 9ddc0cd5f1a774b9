/*
 * Keeps one process-wide hook in an atomic and calls it, when set, with the step's name.
 */
#include "core/apply/step_hook.hpp"

#include <atomic>

namespace core::apply {
namespace {
std::atomic<StepHook> g_hook{nullptr};
}  // namespace

void set_step_hook(StepHook hook) { g_hook.store(hook); }

void step_reached(const char* step) {
  if (StepHook hook = g_hook.load(std::memory_order_relaxed)) hook(step);
}

}  // namespace core::apply
