#include "platform/media/write/OutputPath.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

namespace mh::media {
namespace {

// File systems whose files are the kernel's interfaces, not storage: writing
// a movie there writes into the kernel's settings (or its memory).
bool IsPseudoFileSystem(long type) {
  switch (type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
      return true;
    default:
      return false;
  }
}

int Refuse(int fd, int error) {
  ::close(fd);
  return AVERROR(error);
}

}  // namespace

int OpenOutputPath(const std::string& path, int* out) {
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  struct stat link {};
  const bool isLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  int fd = -1;
  if (isLink) {
    if (link.st_uid != ::geteuid()) return AVERROR(ELOOP);
    // Our own link is followed to a file that is there; without O_CREAT a
    // link that leads nowhere fails instead of making its target.
    fd = ::open(path.c_str(), kFlags);
    if (fd < 0) return AVERROR(errno == ENOENT ? ELOOP : errno);
    // The link may have been swapped while it was followed (a folder others
    // may write): what was opened counts only if the link is still ours.
    struct stat again {};
    if (::lstat(path.c_str(), &again) != 0 || !S_ISLNK(again.st_mode) ||
        again.st_uid != ::geteuid() || again.st_ino != link.st_ino || again.st_dev != link.st_dev)
      return Refuse(fd, ELOOP);
  } else {
    // O_NOFOLLOW: a link planted since the look above fails the open.
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_NOFOLLOW, 0666);
    if (fd < 0) return AVERROR(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Refuse(fd, ENODEV);
  struct statfs where {};
  if (::fstatfs(fd, &where) != 0 || IsPseudoFileSystem(static_cast<long>(where.f_type)))
    return Refuse(fd, ENODEV);
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return Refuse(fd, errno);
  *out = fd;
  return 0;
}

}  // namespace mh::media
