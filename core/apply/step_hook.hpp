#pragma once
// Named points inside a draft's application where a test may stop the process (kill -9) to see what a
// crash leaves behind. No hook is set in the app: reaching a point then costs one atomic load.
// Thread: any; the hook is set before the work starts.
namespace core::apply {

using StepHook = void (*)(const char* step);

void set_step_hook(StepHook hook);

// The points: "info-written" (an info file is in the Trash, its item not yet), "action-done" (an action
// is on the disk, its outcome not yet logged), "action-logged" (logged, the index not yet cleaned),
// "index-synced" (the index follows the action), "owed-settling" (start-up is about to bring a volume's
// index in step with what the last run left owed to it).
void step_reached(const char* step);

}  // namespace core::apply
