#pragma once
// A /dev/shm of a process's own, for tests that plant names another user's
// helpers would trip over, or that need shared memory to run out: a fresh
// tmpfs of a chosen size, mounted in a mount namespace of the process's own,
// so nothing made there is ever seen by another process of the machine.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace mh::testing {

// Exit status of a child that could not get a private /dev/shm.
inline constexpr int kNoPrivateShm = 77;

inline bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Puts the calling process, which must be single-threaded (a fresh fork), in a
// mount namespace of its own whose /dev/shm is an empty tmpfs of `bytes`. Root
// enters it directly; anyone else through a user namespace that maps only the
// caller's own uid and gid, so names and owners read as before. False when
// this machine allows neither: the process must then end without touching
// /dev/shm, since it may already be in a namespace of its own.
inline bool EnterPrivateShm(uint64_t bytes) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid != 0 || ::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // Unprivileged, setgroups must be denied before the gid map may be written.
    WriteProcFile("/proc/self/setgroups", "deny");
    if (!WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
      return false;
  }
  // Nothing mounted here may propagate back to the namespace we came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
  return ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0;
}

}  // namespace mh::testing
