#include "platform/surface/MappedReadGuard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace mh {
namespace {

struct GuardedRange {
  std::atomic<uintptr_t> begin{0};  // 0: the slot is free; kClaimed: being set
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> faulted{false};
};

constexpr int kSlots = 16;
constexpr uintptr_t kClaimed = 1;
// Read once, outside signal context.
const uintptr_t kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
GuardedRange slots[kSlots];
struct sigaction previous {};
bool installed = false;

static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the handler reads the slots from signal context");

void PassOn(int signal, siginfo_t* info, void* context) {
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == nullptr) {
    // Returning re-runs the load, which then ends the process as it would have.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
    return;
  }
  previous.sa_handler(signal);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
  // Sent by a process rather than raised by a load: not ours to judge.
  if (info && info->si_code > 0) {
    for (GuardedRange& range : slots) {
      const uintptr_t begin = range.begin.load(std::memory_order_acquire);
      const uintptr_t end = range.end.load(std::memory_order_acquire);
      // The mapping holds the range's last page whole, which a vector load
      // at the end of the last row may reach into.
      const uintptr_t to = (end + kPage - 1) & ~(kPage - 1);
      if (begin <= kClaimed || address < begin || address >= to) continue;
      // Private zero pages from the faulting page to the range's end: the
      // shrunk object has lost them all, and one mapping spares a fault per
      // page. mmap is a plain system call, safe here.
      const uintptr_t from = address & ~(kPage - 1);
      void* replaced = ::mmap(reinterpret_cast<void*>(from), to - from, PROT_READ,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (replaced == MAP_FAILED) break;
      range.faulted.store(true, std::memory_order_release);
      return;
    }
  }
  PassOn(signal, info, context);
}

bool InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    installed = sigaction(SIGBUS, &action, &previous) == 0;
  });
  return installed;
}

}  // namespace

MappedReadGuard::MappedReadGuard(const void* begin, size_t size) {
  const auto from = reinterpret_cast<uintptr_t>(begin);
  if (!begin || size == 0 || !InstallOnce()) return;
  for (int i = 0; i < kSlots; ++i) {
    // Claimed with a marker first, so that no other thread takes the slot
    // while its end is set, and the handler never sees a half-set range.
    uintptr_t free = 0;
    if (!slots[i].begin.compare_exchange_strong(free, kClaimed, std::memory_order_acq_rel)) continue;
    slots[i].end.store(from + size, std::memory_order_relaxed);
    slots[i].faulted.store(false, std::memory_order_relaxed);
    slots[i].begin.store(from, std::memory_order_release);
    slot_ = i;
    return;
  }
}

MappedReadGuard::~MappedReadGuard() {
  if (slot_ >= 0) slots[slot_].begin.store(0, std::memory_order_release);
}

bool MappedReadGuard::faulted() const {
  return slot_ >= 0 && slots[slot_].faulted.load(std::memory_order_acquire);
}

}  // namespace mh
