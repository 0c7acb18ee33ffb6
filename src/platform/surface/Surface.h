#pragma once
// Shared frame surfaces: POSIX shared-memory objects that any process of the
// same user finds from a 32-bit id alone.
//
// Contract (the same for the helper and for hosts in any language):
//   name    /movie-helper-<euid>-<id>, both decimal; id never 0
//   create  O_CREAT | O_EXCL, mode 0600; a fresh random id below 2^31, retried
//           on EEXIST
//   layout  a 64-byte little-endian header (SurfaceHeader), then `height` rows
//           of `bytesPerRow` bytes at `dataOffset`
//   reuse   the creator may write a later frame into a surface it made, under
//           the same id, once no reply window holds it and its use count is 0;
//           it raises the frame serial each time it writes new pixels
// A surface is never shrunk after it is created, so a mapping made after a
// successful look-up stays valid for as long as it is held, also after the
// name has been removed.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace mh {

constexpr size_t kSurfaceHeaderSize = 64;
constexpr uint32_t kSurfaceVersion = 1;
// Bytes a created object reaches past its last row.
constexpr size_t kSurfaceTailSlack = 64;
// Prefix of every surface's name, before "<euid>-<id>".
constexpr const char* kSurfaceNamePrefix = "/movie-helper-";
// Where the two words that change after creation live in the header; both are
// read and written only atomically, by every process that maps the surface.
constexpr size_t kSurfaceUseCountOffset = 44;     // uint32
constexpr size_t kSurfaceFrameSerialOffset = 48;  // uint64

// The header fields after the magic bytes "MHSF".
struct SurfaceHeader {
  uint32_t version = kSurfaceVersion;
  uint32_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesPerRow = 0;
  uint32_t pixelFormat = 0;
  uint32_t dataOffset = kSurfaceHeaderSize;
  uint64_t dataSize = 0;
  int32_t creatorPid = 0;
  // Processes that hold the surface past the reply window; 0 when made.
  uint32_t useCount = 0;
  // Raised by the creator each time it writes new pixels; 0 when made.
  uint64_t frameSerial = 0;
};

// Writes the magic and `header` in the on-object layout, reserved bytes 0.
void EncodeSurfaceHeader(const SurfaceHeader& header, std::span<uint8_t, kSurfaceHeaderSize> out);

// The header of an object named with `expectedId` whose real size is
// `objectSize`, or nothing when any check fails: magic, version, id, width and
// height above 0, bytes per row at least the format's minimum, dataOffset a
// multiple of 64 and at least 64, dataSize = bytesPerRow * height, and
// dataOffset + dataSize within the object, all without overflow.
std::optional<SurfaceHeader> ParseSurfaceHeader(std::span<const uint8_t, kSurfaceHeaderSize> bytes,
                                                uint32_t expectedId, uint64_t objectSize);

// The shared-memory name of surface `id` for the effective user.
std::string SurfaceName(uint32_t id);

class Surface {
 public:
  // A new surface of `height` rows of `bytesPerRow` bytes, pixels zeroed, under
  // a fresh id, its pages reserved in shared memory; null when the geometry is
  // invalid (zero size, bytes per row below the format's minimum, overflow) or
  // the object cannot be made, a full /dev/shm included (a line on standard
  // error says why).
  static std::shared_ptr<Surface> Create(uint32_t width, uint32_t height, uint32_t bytesPerRow,
                                         uint32_t pixelFormat);
  // The same, for an owner that decides itself how the surface is shared.
  static std::unique_ptr<Surface> CreateUnique(uint32_t width, uint32_t height,
                                               uint32_t bytesPerRow, uint32_t pixelFormat);
  // The surface named by `id`, mapped read-only or read-write; null when there
  // is none or it fails validation: it must be a regular object of our
  // effective uid with mode exactly 0600 and a valid header (ParseSurfaceHeader).
  // A link is not followed and nothing is waited for (a FIFO under the name is
  // not a surface). Looking up never removes the name.
  static std::shared_ptr<Surface> Lookup(uint32_t id, bool writable);
  // A look-up for a host that keeps its mappings and holds frames: pixels
  // mapped read-only, the header page writable so that the use count can be
  // raised and lowered. The same checks as Lookup.
  static std::shared_ptr<Surface> LookupToHold(uint32_t id);

  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  // Unmaps; also removes the name when this process created the surface and
  // has not removed it yet.
  ~Surface();

  uint32_t id() const { return header_.id; }
  uint32_t width() const { return header_.width; }
  uint32_t height() const { return header_.height; }
  uint32_t bytesPerRow() const { return header_.bytesPerRow; }
  uint32_t pixelFormat() const { return header_.pixelFormat; }
  int32_t creatorPid() const { return header_.creatorPid; }
  // First byte of the first row. Writable only for created surfaces and those
  // looked up writable; writing a read-only look-up faults.
  uint8_t* data() const { return mapping_ + header_.dataOffset; }
  size_t dataSize() const { return static_cast<size_t>(header_.dataSize); }
  bool writable() const { return writable_; }
  bool createdHere() const { return createdHere_; }
  std::string name() const { return SurfaceName(header_.id); }

  // Removes the name so that no further look-up finds the surface; every
  // existing mapping, this one included, stays valid. Idempotent.
  void Unlink();
  bool unlinked() const { return unlinked_; }

  // The header's use count and frame serial as they are now (atomic loads).
  uint32_t useCount() const;
  uint64_t frameSerial() const;
  // Atomic add and subtract on the use count. False, and nothing changed, when
  // this mapping cannot write the header (a read-only look-up).
  bool RaiseUseCount();
  bool LowerUseCount();
  // Atomic add on the frame serial, once new pixels are in: the new value, or
  // 0 (nothing changed) when this mapping cannot write the header.
  uint64_t RaiseFrameSerial();

  // True when the surface's name leads to this very object now: false once
  // the name has been removed, also when a new object has been made under it
  // since. Never waits and follows no link.
  bool StillNamed() const;
  // For a mapping kept to be used again: true when the name still leads to
  // this object, the object is still as long as the mapping (fstat: a shrunk
  // object faults on the pages it lost) and its header, read from the object
  // rather than the mapping, is unchanged. Never touches the mapping.
  bool StillUsable() const;
  // A load from this mapping faulted (MappedReadGuard): pages of it are no
  // longer the object's, so it must never be used again.
  void MarkDamaged() { damaged_ = true; }

 private:
  enum class Access { Read, ReadHoldable, ReadWrite };
  static std::shared_ptr<Surface> LookupWith(uint32_t id, Access access);
  Surface(const SurfaceHeader& header, uint8_t* mapping, size_t mappingSize, bool writable,
          bool headerWritable, bool createdHere, dev_t device, ino_t inode);
  std::atomic_ref<uint32_t> UseCountWord() const;
  std::atomic_ref<uint64_t> FrameSerialWord() const;

  SurfaceHeader header_;
  uint8_t* mapping_;
  size_t mappingSize_;
  bool writable_;
  bool headerWritable_;
  bool createdHere_;
  bool unlinked_ = false;
  bool damaged_ = false;
  // The object's identity, to tell it from a later object under the same name.
  dev_t device_;
  ino_t inode_;
};

// Removes the effective user's surfaces whose creating process no longer
// exists (left behind by a helper or host that crashed). Only regular objects
// of the effective user with mode 0600 are judged; anything else under the
// prefix (another user's object, a FIFO, a link) is left alone, and nothing
// is waited for. An object without a header may be in the middle of being
// created: it is removed only once it has been left unchanged for
// `headerlessAge`. Returns how many were removed. Meant to run once at start.
size_t RemoveStaleSurfaces(std::chrono::seconds headerlessAge = std::chrono::seconds(60));

}  // namespace mh
