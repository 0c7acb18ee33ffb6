#include "channel/MediaInterrupt.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "channel/ParentWatch.h"
#include "channel/Signals.h"
#include "platform/media/Interrupt.h"

namespace mh {
namespace {

// The parent watch makes system calls; the media layer asks every few
// kilobytes read, so the watch is probed at most this often.
constexpr int64_t kProbeIntervalMs = 10;

// A watch of its own: the main loop's is used on the main thread only, while
// this one is asked from the decode-ahead worker too (under `probing`). Never
// destroyed, so that a late question at exit finds it.
ParentWatch* watch = nullptr;
std::mutex probing;
std::atomic<int64_t> lastProbeMs{0};
std::atomic<bool> parentGone{false};

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool StopOrParentGone() {
  if (stopRequested || parentGone.load(std::memory_order_relaxed)) return true;
  const int64_t now = NowMs();
  if (now - lastProbeMs.load(std::memory_order_relaxed) < kProbeIntervalMs) return false;
  std::unique_lock<std::mutex> lock(probing, std::try_to_lock);
  if (!lock) return false;  // another thread is probing right now
  lastProbeMs.store(now, std::memory_order_relaxed);
  if (watch->ParentGone()) parentGone.store(true, std::memory_order_relaxed);
  return parentGone.load(std::memory_order_relaxed);
}

}  // namespace

void RegisterMediaInterruptCheck() {
  if (!watch) watch = new ParentWatch();
  media::SetInterruptCheck(&StopOrParentGone);
}

void ClearMediaInterruptCheck() { media::SetInterruptCheck(nullptr); }

}  // namespace mh
