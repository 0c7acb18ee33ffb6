/*
 * Joins one process-wide check with a per-thread count that overrides it. libavformat's callback
 * goes through InterruptRequested as well, so both routes get the same answer.
 */
#include "platform/media/Interrupt.h"

#include <atomic>

namespace mh::media {
namespace {

std::atomic<InterruptCheck> installed{nullptr};
// A count, not a flag, so that nested guards hold until the outermost one ends.
thread_local int uninterruptible = 0;

int AskFromLibavformat(void*) { return InterruptRequested() ? 1 : 0; }

}  // namespace

void SetInterruptCheck(InterruptCheck check) { installed.store(check, std::memory_order_release); }

bool InterruptRequested() {
  if (uninterruptible > 0) return false;
  const InterruptCheck check = installed.load(std::memory_order_acquire);
  return check != nullptr && check();
}

Uninterruptible::Uninterruptible() { ++uninterruptible; }
Uninterruptible::~Uninterruptible() { --uninterruptible; }

AVIOInterruptCB InterruptCallback() { return AVIOInterruptCB{&AskFromLibavformat, nullptr}; }

}  // namespace mh::media
