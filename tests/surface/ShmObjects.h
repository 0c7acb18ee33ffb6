#pragma once
// Helpers for tests that look at shared-memory objects directly, as a host in
// another language would: existence by name, raw objects with chosen bytes and
// mode, each removed when its holder goes.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/surface/Surface.h"

namespace mh::testing {

inline std::string DevShmPath(uint32_t id) { return "/dev/shm" + SurfaceName(id); }

inline bool ShmExists(uint32_t id) { return ::access(DevShmPath(id).c_str(), F_OK) == 0; }

// How many surfaces in /dev/shm the process `creator` made.
inline size_t SurfacesMadeBy(pid_t creator) {
  const std::string prefix =
      std::string(kSurfaceNamePrefix + 1) + std::to_string(::geteuid()) + "-";
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const auto id = static_cast<uint32_t>(std::stoul(name.substr(prefix.size())));
    if (auto s = Surface::Lookup(id, false); s && s->creatorPid() == creator) ++count;
  }
  return count;
}

// Removes the name at the end of a scope, for objects a test or a child made
// outside the Surface type.
class ShmNameGuard {
 public:
  explicit ShmNameGuard(uint32_t id = 0) : id_(id) {}
  ShmNameGuard(const ShmNameGuard&) = delete;
  ShmNameGuard& operator=(const ShmNameGuard&) = delete;
  ~ShmNameGuard() {
    if (id_) ::shm_unlink(SurfaceName(id_).c_str());
  }
  void Set(uint32_t id) { id_ = id; }

 private:
  uint32_t id_;
};

// The small valid surface tests start from: 4 x 2 ARGB, 16 bytes per row,
// 32 data bytes after the 64-byte header.
inline SurfaceHeader SmallArgbHeader(uint32_t id, pid_t creator = ::getpid()) {
  SurfaceHeader h;
  h.id = id;
  h.width = 4;
  h.height = 2;
  h.bytesPerRow = 16;
  h.pixelFormat = 32;
  h.dataOffset = kSurfaceHeaderSize;
  h.dataSize = 32;
  h.creatorPid = creator;
  return h;
}

// The whole object for a surface with header `h`: the header, then
// `h.dataSize` bytes of `value`.
inline std::vector<uint8_t> ObjectBytes(const SurfaceHeader& h, uint8_t value) {
  std::vector<uint8_t> bytes(kSurfaceHeaderSize + h.dataSize, value);
  EncodeSurfaceHeader(h, std::span<uint8_t, kSurfaceHeaderSize>(bytes.data(), kSurfaceHeaderSize));
  return bytes;
}

// A shared-memory object under surface `id`'s name with exactly `bytes` as its
// content and `mode` as its permission bits.
class RawObject {
 public:
  RawObject(uint32_t id, const std::vector<uint8_t>& bytes, mode_t mode) : guard_(id) {
    int fd = ::shm_open(SurfaceName(id).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return;
    ok_ = ::fchmod(fd, mode) == 0 &&
          ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  ShmNameGuard guard_;
  bool ok_ = false;
};

}  // namespace mh::testing
