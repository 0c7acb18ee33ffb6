// Anyone may make a name in /dev/shm, also one under another user's surface
// prefix. Whatever stands under a surface's name, the start-up sweep and the
// look-up must neither wait on it nor take it for a surface, and the sweep
// removes only stale surfaces of its own user.
//
// Each case runs in a child with a /dev/shm of its own, so that what it plants
// (a FIFO above all) never reaches the helpers and tests of the machine.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/surface/Surface.h"
#include "support/PrivateShm.h"
#include "surface/ShmObjects.h"

namespace mh {
namespace {

using testing::DevShmPath;

// A user the tests make objects for when they run as root.
constexpr uid_t kOtherUser = 65534;
constexpr int kNeedsRoot = 78;
constexpr int kHungSeconds = 10;

// A regular file at `path` holding a valid surface of `id` made by `creator`.
bool WriteSurfaceFile(const std::string& path, uint32_t id, pid_t creator, mode_t mode) {
  const std::vector<uint8_t> bytes = testing::ObjectBytes(testing::SmallArgbHeader(id, creator), 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  ::fchmod(fd, mode) == 0;
  ::close(fd);
  return ok;
}

// The id of a process that has ended.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

bool NameExists(uint32_t id) {
  struct stat st;
  return ::lstat(DevShmPath(id).c_str(), &st) == 0;
}

struct PlantCase {
  const char* what;
  bool needsRoot;
  // Makes something under the name of surface `id`; false when it could not.
  std::function<bool(uint32_t id)> plant;
  bool found;          // a look-up takes it for a surface
  bool sweptAway;      // the start-up sweep removes it
};

const PlantCase kCases[] = {
    {"FIFO of our own", false,
     [](uint32_t id) { return ::mkfifo(DevShmPath(id).c_str(), 0600) == 0; }, false, false},
    {"FIFO of another user, open to all", true,
     [](uint32_t id) {
       const std::string path = DevShmPath(id);
       return ::mkfifo(path.c_str(), 0666) == 0 && ::chmod(path.c_str(), 0666) == 0 &&
              ::chown(path.c_str(), kOtherUser, kOtherUser) == 0;
     },
     false, false},
    {"folder", false, [](uint32_t id) { return ::mkdir(DevShmPath(id).c_str(), 0700) == 0; }, false,
     false},
    {"link to a surface of that id", false,
     [](uint32_t id) {
       const std::string target = "/dev/shm/elsewhere";
       return WriteSurfaceFile(target, id, DeadPid(), 0600) &&
              ::symlink(target.c_str(), DevShmPath(id).c_str()) == 0;
     },
     false, false},
    {"stale surface of another user", true,
     [](uint32_t id) {
       const std::string path = DevShmPath(id);
       return WriteSurfaceFile(path, id, DeadPid(), 0600) &&
              ::chown(path.c_str(), kOtherUser, kOtherUser) == 0;
     },
     false, false},
    {"stale surface of our own that anyone may write", false,
     [](uint32_t id) { return WriteSurfaceFile(DevShmPath(id), id, DeadPid(), 0666); }, false,
     false},
    {"stale surface of our own", false,
     [](uint32_t id) { return WriteSurfaceFile(DevShmPath(id), id, DeadPid(), 0600); }, true, true},
    {"live surface of our own", false,
     [](uint32_t id) { return WriteSurfaceFile(DevShmPath(id), id, ::getppid(), 0600); }, true,
     false},
};

// In the child: plants the case, then checks both look-ups and the sweep.
// Returns what went wrong, empty when nothing did.
std::string CheckInChild(const PlantCase& c, uint32_t id) {
  if (c.needsRoot && ::geteuid() != 0) ::_exit(kNeedsRoot);
  if (!c.plant(id)) {
    // Unmapped in a user namespace, kOtherUser cannot own anything.
    if (c.needsRoot && errno == EINVAL) ::_exit(kNeedsRoot);
    return std::string("could not plant it: ") + std::strerror(errno);
  }
  std::string wrong;
  for (const bool writable : {false, true}) {
    if (static_cast<bool>(Surface::Lookup(id, writable)) != c.found)
      wrong += writable ? "writable look-up; " : "read-only look-up; ";
  }
  RemoveStaleSurfaces();
  if (NameExists(id) == c.sweptAway)
    wrong += c.sweptAway ? "sweep kept it; " : "sweep removed it; ";
  return wrong;
}

TEST(PlantedNames, NeitherLookUpNorSweepWaitsOnOrTrustsWhatIsNotASurfaceOfOurs) {
  const uint32_t id = 123456789;
  std::vector<std::string> skipped;
  for (const PlantCase& c : kCases) {
    SCOPED_TRACE(c.what);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      if (!testing::EnterPrivateShm(1 << 20)) ::_exit(testing::kNoPrivateShm);
      const std::string wrong = CheckInChild(c, id);
      const bool sent =
          ::write(report[1], wrong.data(), wrong.size()) == static_cast<ssize_t>(wrong.size());
      ::_exit(sent ? 0 : 1);
    }
    ::close(report[1]);
    // A child blocked on what it opened never ends its report.
    pollfd p{report[0], POLLIN, 0};
    std::string wrong;
    bool ended = false;
    while (::poll(&p, 1, kHungSeconds * 1000) > 0) {
      char chunk[256];
      const ssize_t n = ::read(report[0], chunk, sizeof chunk);
      if (n <= 0) {
        ended = true;
        break;
      }
      wrong.append(chunk, static_cast<size_t>(n));
    }
    ::close(report[0]);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(ended) << "blocked for " << kHungSeconds << " s";
    if (!ended) continue;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == testing::kNoPrivateShm)
      GTEST_SKIP() << "no private /dev/shm here: needs root or unprivileged user namespaces";
    if (WEXITSTATUS(status) == kNeedsRoot) {
      skipped.push_back(c.what);
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(wrong, "");
  }
  if (!skipped.empty()) {
    std::string list;
    for (const std::string& s : skipped) list += "\n  " + s;
    std::printf("cases that need root, not run:%s\n", list.c_str());
  }
}

}  // namespace
}  // namespace mh
