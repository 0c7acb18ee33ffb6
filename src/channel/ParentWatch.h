#pragma once
// Watches the parent process recorded at start. Three independent tests catch
// its end, whichever comes first: the recorded parent's pidfd becomes readable
// (it exited), the last known parent id no longer exists, or the process has
// been re-parented to init.

#include <sys/types.h>

namespace mh {

class ParentWatch {
 public:
  // Records the current parent and opens a pidfd on it. Without pidfd support
  // the other two tests still hold.
  ParentWatch();
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

  // Runs the three tests in order without waiting, and refreshes the parent id
  // kept for the next probe.
  bool ParentGone();

  // Becomes readable when the recorded parent exits; -1 when there is none.
  int descriptor() const { return pidfd_; }

 private:
  pid_t startParent_;
  pid_t parent_;
  int pidfd_ = -1;
};

}  // namespace mh
