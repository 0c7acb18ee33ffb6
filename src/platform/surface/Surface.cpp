#include "platform/surface/Surface.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>

#include "platform/surface/SurfaceFormat.h"

namespace mh {

namespace {

constexpr uint8_t kMagic[4] = {'M', 'H', 'S', 'F'};

// The use count and the frame serial are changed in place with the machine's
// own atomic instructions, while the header is little-endian.
static_assert(std::endian::native == std::endian::little);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free &&
              std::atomic_ref<uint64_t>::is_always_lock_free,
              "other processes see the header words only through lock-free atomics");
static_assert(kSurfaceUseCountOffset % alignof(uint32_t) == 0 &&
              kSurfaceFrameSerialOffset % alignof(uint64_t) == 0);
constexpr int kCreateAttempts = 64;

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Ids stay below 2^31: the helper reads a wrfr surface id as a signed 32-bit
// number, so such ids travel as plain decimals in both directions.
uint32_t RandomId() {
  uint32_t id = 0;
  while (id == 0) {
    if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
      static std::random_device device;
      id = device();
    }
    id &= 0x7FFFFFFFu;
  }
  return id;
}

// Reads the whole header at offset 0; false when the object is shorter.
bool ReadHeaderBytes(int fd, uint8_t (&bytes)[kSurfaceHeaderSize]) {
  size_t done = 0;
  while (done < kSurfaceHeaderSize) {
    ssize_t n = ::pread(fd, bytes + done, kSurfaceHeaderSize - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Opens an existing object under `name` without ever waiting and without
// following a link. Anyone may plant a name in /dev/shm: a FIFO would block a
// plain open until some writer came, so the type is checked (TrustedObject)
// before a byte is read.
int OpenExisting(const std::string& name, bool writable) {
  return ::shm_open(name.c_str(),
                    (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
}

// The object's status when it is a regular object of ours with mode 0600: a
// surface another user could write, one of another user, or anything that is
// not a regular object is not trusted.
std::optional<struct stat> TrustedObject(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600)
    return std::nullopt;
  if (st.st_size < 0) return std::nullopt;
  return st;
}

// The id in a /dev/shm entry name of ours, or 0 when it is not one.
uint32_t IdFromEntryName(const char* entry, const std::string& prefix) {
  if (std::strncmp(entry, prefix.c_str(), prefix.size()) != 0) return 0;
  const char* digits = entry + prefix.size();
  if (*digits == '\0' || *digits == '0') return 0;
  uint64_t v = 0;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

void EncodeSurfaceHeader(const SurfaceHeader& h, std::span<uint8_t, kSurfaceHeaderSize> out) {
  uint8_t* p = out.data();
  std::memset(p, 0, kSurfaceHeaderSize);
  std::memcpy(p, kMagic, 4);
  Put32(p + 4, h.version);
  Put32(p + 8, h.id);
  Put32(p + 12, h.width);
  Put32(p + 16, h.height);
  Put32(p + 20, h.bytesPerRow);
  Put32(p + 24, h.pixelFormat);
  Put32(p + 28, h.dataOffset);
  Put64(p + 32, h.dataSize);
  Put32(p + 40, static_cast<uint32_t>(h.creatorPid));
  Put32(p + kSurfaceUseCountOffset, h.useCount);
  Put64(p + kSurfaceFrameSerialOffset, h.frameSerial);
}

std::optional<SurfaceHeader> ParseSurfaceHeader(std::span<const uint8_t, kSurfaceHeaderSize> bytes,
                                                uint32_t expectedId, uint64_t objectSize) {
  const uint8_t* p = bytes.data();
  if (std::memcmp(p, kMagic, 4) != 0) return std::nullopt;
  SurfaceHeader h;
  h.version = Get32(p + 4);
  h.id = Get32(p + 8);
  h.width = Get32(p + 12);
  h.height = Get32(p + 16);
  h.bytesPerRow = Get32(p + 20);
  h.pixelFormat = Get32(p + 24);
  h.dataOffset = Get32(p + 28);
  h.dataSize = Get64(p + 32);
  h.creatorPid = static_cast<int32_t>(Get32(p + 40));
  h.useCount = Get32(p + kSurfaceUseCountOffset);
  h.frameSerial = Get64(p + kSurfaceFrameSerialOffset);

  if (h.version != kSurfaceVersion || h.id != expectedId || h.id == 0) return std::nullopt;
  if (h.width == 0 || h.height == 0) return std::nullopt;
  if (h.bytesPerRow < MinBytesPerRow(h.pixelFormat, h.width)) return std::nullopt;
  if (h.dataOffset < kSurfaceHeaderSize || h.dataOffset % 64 != 0) return std::nullopt;
  // Both factors are below 2^32, so the product fits 64 bits.
  if (h.dataSize != uint64_t{h.bytesPerRow} * h.height) return std::nullopt;
  if (h.dataSize > objectSize || h.dataOffset > objectSize - h.dataSize) return std::nullopt;
  if (h.dataOffset + h.dataSize > std::numeric_limits<size_t>::max()) return std::nullopt;
  return h;
}

std::string SurfaceName(uint32_t id) {
  return kSurfaceNamePrefix + std::to_string(::geteuid()) + "-" + std::to_string(id);
}

Surface::Surface(const SurfaceHeader& header, uint8_t* mapping, size_t mappingSize, bool writable,
                 bool headerWritable, bool createdHere, dev_t device, ino_t inode)
    : header_(header), mapping_(mapping), mappingSize_(mappingSize), writable_(writable),
      headerWritable_(headerWritable), createdHere_(createdHere), device_(device), inode_(inode) {}

Surface::~Surface() {
  if (createdHere_) Unlink();
  ::munmap(mapping_, mappingSize_);
}

void Surface::Unlink() {
  if (unlinked_) return;
  unlinked_ = true;
  ::shm_unlink(name().c_str());
}

// The mapping starts on a page boundary, so both words are aligned.
std::atomic_ref<uint32_t> Surface::UseCountWord() const {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(mapping_ + kSurfaceUseCountOffset));
}
std::atomic_ref<uint64_t> Surface::FrameSerialWord() const {
  return std::atomic_ref<uint64_t>(
      *reinterpret_cast<uint64_t*>(mapping_ + kSurfaceFrameSerialOffset));
}

uint32_t Surface::useCount() const { return UseCountWord().load(std::memory_order_acquire); }
uint64_t Surface::frameSerial() const { return FrameSerialWord().load(std::memory_order_acquire); }

bool Surface::RaiseUseCount() {
  if (!headerWritable_) return false;
  UseCountWord().fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool Surface::LowerUseCount() {
  if (!headerWritable_) return false;
  UseCountWord().fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

uint64_t Surface::RaiseFrameSerial() {
  if (!headerWritable_) return 0;
  // Release: whoever reads the new serial also finds the pixels written before it.
  return FrameSerialWord().fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool Surface::StillNamed() const {
  if (unlinked_) return false;
  UniqueFd fd(OpenExisting(name(), false));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  return st.st_dev == device_ && st.st_ino == inode_;
}

bool Surface::StillUsable() const {
  if (unlinked_ || damaged_) return false;
  UniqueFd fd(OpenExisting(name(), false));
  if (!fd) return false;
  const std::optional<struct stat> st = TrustedObject(fd.get());
  if (!st || st->st_dev != device_ || st->st_ino != inode_) return false;
  if (static_cast<uint64_t>(st->st_size) < mappingSize_) return false;
  uint8_t bytes[kSurfaceHeaderSize];
  if (!ReadHeaderBytes(fd.get(), bytes)) return false;
  const std::optional<SurfaceHeader> now = ParseSurfaceHeader(
      std::span<const uint8_t, kSurfaceHeaderSize>(bytes), header_.id, static_cast<uint64_t>(st->st_size));
  return now && now->width == header_.width && now->height == header_.height &&
         now->bytesPerRow == header_.bytesPerRow && now->pixelFormat == header_.pixelFormat &&
         now->dataOffset == header_.dataOffset && now->dataSize == header_.dataSize;
}

std::shared_ptr<Surface> Surface::Create(uint32_t width, uint32_t height, uint32_t bytesPerRow,
                                         uint32_t pixelFormat) {
  return CreateUnique(width, height, bytesPerRow, pixelFormat);
}

std::unique_ptr<Surface> Surface::CreateUnique(uint32_t width, uint32_t height,
                                               uint32_t bytesPerRow, uint32_t pixelFormat) {
  if (width == 0 || height == 0 || bytesPerRow < MinBytesPerRow(pixelFormat, width))
    return nullptr;
  SurfaceHeader h;
  h.width = width;
  h.height = height;
  h.bytesPerRow = bytesPerRow;
  h.pixelFormat = pixelFormat;
  h.dataOffset = kSurfaceHeaderSize;
  h.dataSize = uint64_t{bytesPerRow} * height;
  h.creatorPid = static_cast<int32_t>(::getpid());
  // The object reaches a little past the last row, so that writers storing
  // whole vectors (the decoder's converters) stay inside it. Readers only
  // require the object to hold dataOffset + dataSize.
  const uint64_t total = h.dataOffset + h.dataSize + kSurfaceTailSlack;
  if (total > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      total > std::numeric_limits<size_t>::max())
    return nullptr;

  int fd = -1;
  std::string name;
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
    h.id = RandomId();
    name = SurfaceName(h.id);
    fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      std::fprintf(stderr, "surface: cannot create %s: %s\n", name.c_str(), std::strerror(errno));
      return nullptr;
    }
  }
  if (fd < 0) return nullptr;
  UniqueFd owned(fd);
  // The name exists from here on; every failure below removes it again.
  auto fail = [&](const char* what) -> std::unique_ptr<Surface> {
    std::fprintf(stderr, "surface: %s for %s: %s\n", what, name.c_str(), std::strerror(errno));
    ::shm_unlink(name.c_str());
    return nullptr;
  };
  // The umask may have narrowed the mode; look-ups require exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail("fchmod");
  // The header goes in first, before the object is sized: a process killed
  // from here on leaves an object that names its creator, which the next
  // start-up sweep removes. Look-ups reject it until it is sized.
  uint8_t header[kSurfaceHeaderSize];
  EncodeSurfaceHeader(h, std::span<uint8_t, kSurfaceHeaderSize>(header));
  if (::pwrite(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
    return fail("header");
  // Sizing reserves every page as well. Left sparse, an object on a full
  // /dev/shm is found out only by the first store into a missing page, as a
  // SIGBUS that ends the process; reserved, it is a failure here.
  if (const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(total)); error != 0) {
    errno = error;
    return fail("reserving pages");
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail("fstat");
  void* m = ::mmap(nullptr, static_cast<size_t>(total), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return fail("mmap");
  auto* mapping = static_cast<uint8_t*>(m);
  return std::unique_ptr<Surface>(new Surface(h, mapping, static_cast<size_t>(total), true, true,
                                              true, st.st_dev, st.st_ino));
}

std::shared_ptr<Surface> Surface::Lookup(uint32_t id, bool writable) {
  return LookupWith(id, writable ? Access::ReadWrite : Access::Read);
}

std::shared_ptr<Surface> Surface::LookupToHold(uint32_t id) {
  return LookupWith(id, Access::ReadHoldable);
}

std::shared_ptr<Surface> Surface::LookupWith(uint32_t id, Access access) {
  if (id == 0) return nullptr;
  const std::string name = SurfaceName(id);
  const bool writable = access == Access::ReadWrite;
  UniqueFd fd(OpenExisting(name, access != Access::Read));
  if (!fd) return nullptr;
  std::optional<struct stat> st = TrustedObject(fd.get());
  if (!st) return nullptr;
  const auto size = static_cast<uint64_t>(st->st_size);
  if (size < kSurfaceHeaderSize) return nullptr;
  uint8_t bytes[kSurfaceHeaderSize];
  if (!ReadHeaderBytes(fd.get(), bytes)) return nullptr;
  std::optional<SurfaceHeader> h =
      ParseSurfaceHeader(std::span<const uint8_t, kSurfaceHeaderSize>(bytes), id, size);
  if (!h) return nullptr;
  const size_t length = static_cast<size_t>(h->dataOffset + h->dataSize);
  // A frame is looked up to be read whole; map its pages in one go.
  void* m = ::mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                   MAP_SHARED | MAP_POPULATE, fd.get(), 0);
  if (m == MAP_FAILED) return nullptr;
  if (access == Access::ReadHoldable) {
    // Only the first page, where the header is, becomes writable: the rows
    // beyond it stay protected from a host's stray stores.
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t first = std::min(length, static_cast<size_t>(page > 0 ? page : 4096));
    if (::mprotect(m, first, PROT_READ | PROT_WRITE) != 0) {
      ::munmap(m, length);
      return nullptr;
    }
  }
  return std::shared_ptr<Surface>(new Surface(*h, static_cast<uint8_t*>(m), length, writable,
                                              access != Access::Read, false, st->st_dev,
                                              st->st_ino));
}

size_t RemoveStaleSurfaces(std::chrono::seconds headerlessAge) {
  // Entries in /dev/shm carry the name without its leading slash.
  const std::string prefix = std::string(kSurfaceNamePrefix + 1) + std::to_string(::geteuid()) + "-";
  DIR* dir = ::opendir("/dev/shm");
  if (!dir) return 0;
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const uint32_t id = IdFromEntryName(entry->d_name, prefix);
    if (id == 0) continue;
    const std::string name = SurfaceName(id);
    UniqueFd fd(OpenExisting(name, false));
    if (!fd) continue;
    // What is not a surface of ours stays as it is: not ours to judge.
    const std::optional<struct stat> st = TrustedObject(fd.get());
    if (!st) continue;
    uint8_t bytes[kSurfaceHeaderSize];
    if (!ReadHeaderBytes(fd.get(), bytes) || std::memcmp(bytes, kMagic, 4) != 0) {
      // No header: being created right now, or left by a creator killed
      // between making the name and writing the header. Creation takes
      // microseconds, so one this old is abandoned.
      // The fine clock: time() reads the coarse one, which can still be a
      // second behind the stamp the kernel just gave the object.
      const time_t changed = std::max(st->st_mtime, st->st_ctime);
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      if (now.tv_sec - changed >= headerlessAge.count() && ::shm_unlink(name.c_str()) == 0)
        ++removed;
      continue;
    }
    const auto pid = static_cast<pid_t>(Get32(bytes + 40));
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    if (::shm_unlink(name.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace mh
