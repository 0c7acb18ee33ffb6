#include "channel/ParentWatch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace mh {

ParentWatch::ParentWatch() : startParent_(getppid()), parent_(startParent_) {
#ifdef SYS_pidfd_open
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, startParent_, 0));
#endif
}

ParentWatch::~ParentWatch() {
  if (pidfd_ >= 0) close(pidfd_);
}

bool ParentWatch::ParentGone() {
  if (kill(parent_, 0) != 0 && errno == ESRCH) return true;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) return true;
  }
  parent_ = getppid();
  // Started by init itself, the id 1 says nothing; otherwise it means the parent
  // is gone and the process was re-parented.
  return parent_ == 1 && startParent_ != 1;
}

}  // namespace mh
