// The surface contract as another process sees it: names, header layout,
// permissions, validation of what a look-up accepts, lifetime of names and
// mappings, and the start-up removal of surfaces whose creator died.

#include "platform/surface/Surface.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "platform/surface/SurfaceFormat.h"
#include "surface/ShmObjects.h"

namespace mh {
namespace {

using testing::DevShmPath;
using testing::ObjectBytes;
using testing::RawObject;
using testing::ShmExists;
using testing::ShmNameGuard;
using testing::SmallArgbHeader;

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

void FillPattern(uint8_t* p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
}
bool HasPattern(const uint8_t* p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != static_cast<uint8_t>(seed + i * 7)) return false;
  return true;
}

TEST(Surface, CreatedObjectHasTheDocumentedNameModeAndHeaderBytes) {
  const uint32_t v210 = PixelFormatCode("v210");
  auto s = Surface::Create(7, 3, 40, v210);
  ASSERT_TRUE(s);
  EXPECT_NE(s->id(), 0u);
  EXPECT_EQ(s->name(), "/movie-helper-" + std::to_string(::geteuid()) + "-" + std::to_string(s->id()));

  struct stat st;
  ASSERT_EQ(::stat(DevShmPath(s->id()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Header, rows, and the tail slack vector stores of the last row may reach.
  EXPECT_EQ(st.st_size, static_cast<off_t>(64 + 40 * 3 + kSurfaceTailSlack));

  std::ifstream in(DevShmPath(s->id()), std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(b.size(), 64u + 120u + kSurfaceTailSlack);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "MHSF");
  EXPECT_EQ(Le32(b, 4), 1u);
  EXPECT_EQ(Le32(b, 8), s->id());
  EXPECT_EQ(Le32(b, 12), 7u);
  EXPECT_EQ(Le32(b, 16), 3u);
  EXPECT_EQ(Le32(b, 20), 40u);
  EXPECT_EQ(Le32(b, 24), v210);
  EXPECT_EQ(Le32(b, 28), 64u);
  EXPECT_EQ(Le32(b, 32), 120u);
  EXPECT_EQ(Le32(b, 36), 0u);  // high half of dataSize
  EXPECT_EQ(static_cast<pid_t>(Le32(b, 40)), ::getpid());
  for (size_t i = 44; i < 64; ++i) EXPECT_EQ(b[i], 0) << "byte " << i << ": no use, no frame yet";
  EXPECT_EQ(s->dataSize(), 120u);
}

TEST(Surface, CreateRefusesGeometryTheHeaderCouldNotDescribe) {
  EXPECT_FALSE(Surface::Create(0, 2, 16, 32));
  EXPECT_FALSE(Surface::Create(4, 0, 16, 32));
  EXPECT_FALSE(Surface::Create(4, 2, 15, 32));                       // ARGB needs 16
  EXPECT_FALSE(Surface::Create(7, 2, 16, PixelFormatCode("v210")));  // needs 32
}

// Ids are sent back to the helper, which reads them as signed 32-bit numbers.
TEST(Surface, IdsDifferAndFitASigned32BitNumber) {
  std::vector<std::shared_ptr<Surface>> made;
  for (int i = 0; i < 64; ++i) {
    made.push_back(Surface::Create(1, 1, 4, 32));
    ASSERT_TRUE(made.back());
    EXPECT_LE(made.back()->id(), 0x7FFFFFFFu);
    for (size_t j = 0; j + 1 < made.size(); ++j) EXPECT_NE(made[j]->id(), made.back()->id());
  }
}

// Runs `child` in a forked process; its return value is the exit status.
pid_t Fork(const std::function<int()>& child) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  return pid;
}
int Reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Surface, AnotherProcessFindsAndReadsASurfaceWeMade) {
  auto s = Surface::Create(5, 4, 24, 24);
  ASSERT_TRUE(s);
  FillPattern(s->data(), s->dataSize(), 3);
  const uint32_t id = s->id();
  pid_t pid = Fork([id] {
    auto seen = Surface::Lookup(id, false);
    if (!seen) return 1;
    if (seen->width() != 5 || seen->height() != 4 || seen->bytesPerRow() != 24 ||
        seen->pixelFormat() != 24)
      return 2;
    if (!HasPattern(seen->data(), seen->dataSize(), 3)) return 3;
    // Writes through a writable look-up reach the creator.
    auto rw = Surface::Lookup(id, true);
    if (!rw) return 4;
    rw->data()[0] = 0xEE;
    return 0;
  });
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(s->data()[0], 0xEE);
  EXPECT_TRUE(ShmExists(id)) << "a look-up must not remove the name";
}

TEST(Surface, WeFindAndReadASurfaceAnotherProcessMade) {
  int idPipe[2], goPipe[2];
  ASSERT_EQ(::pipe(idPipe), 0);
  ASSERT_EQ(::pipe(goPipe), 0);
  pid_t pid = Fork([&] {
    ::close(idPipe[0]);
    ::close(goPipe[1]);
    int rc = 0;
    {
      auto s = Surface::Create(6, 2, 16, PixelFormatCode("v210"));
      if (!s) return 1;
      FillPattern(s->data(), s->dataSize(), 9);
      uint32_t id = s->id();
      if (::write(idPipe[1], &id, sizeof id) != sizeof id) return 2;
      char go;
      if (::read(goPipe[0], &go, 1) != 1) rc = 3;
    }  // the creator's destructor removes the name
    return rc;
  });
  ::close(idPipe[1]);
  ::close(goPipe[0]);
  uint32_t id = 0;
  ASSERT_EQ(::read(idPipe[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
  ShmNameGuard guard(id);
  auto seen = Surface::Lookup(id, false);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->createdHere());
  EXPECT_EQ(seen->creatorPid(), pid);
  EXPECT_EQ(seen->width(), 6u);
  EXPECT_EQ(seen->pixelFormat(), PixelFormatCode("v210"));
  EXPECT_TRUE(HasPattern(seen->data(), seen->dataSize(), 9));
  ASSERT_EQ(::write(goPipe[1], "g", 1), 1);
  EXPECT_EQ(Reap(pid), 0);
  ::close(idPipe[0]);
  ::close(goPipe[1]);
  // Gone by name once its creator released it, yet our mapping keeps its pages.
  EXPECT_FALSE(ShmExists(id));
  EXPECT_FALSE(Surface::Lookup(id, false));
  EXPECT_TRUE(HasPattern(seen->data(), seen->dataSize(), 9));
}

TEST(Surface, UnlinkRemovesTheNameButKeepsTheMapping) {
  auto s = Surface::Create(2, 2, 8, 32);
  ASSERT_TRUE(s);
  FillPattern(s->data(), s->dataSize(), 1);
  auto reader = Surface::Lookup(s->id(), false);
  ASSERT_TRUE(reader);
  s->Unlink();
  EXPECT_FALSE(ShmExists(s->id()));
  EXPECT_FALSE(Surface::Lookup(s->id(), false));
  EXPECT_TRUE(HasPattern(reader->data(), reader->dataSize(), 1));
  s->data()[0] = 42;  // still shared with the earlier look-up
  EXPECT_EQ(reader->data()[0], 42);
}

TEST(Surface, DestroyingTheCreatorRemovesTheNameButALookupDoesNot) {
  uint32_t id;
  {
    auto s = Surface::Create(1, 1, 4, 32);
    ASSERT_TRUE(s);
    id = s->id();
    Surface::Lookup(id, false).reset();
    EXPECT_TRUE(ShmExists(id));
  }
  EXPECT_FALSE(ShmExists(id));
}

uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
  return Le32(b, at) | (uint64_t{Le32(b, at + 4)} << 32);
}

std::vector<uint8_t> ObjectBytes(uint32_t id) {
  std::ifstream in(DevShmPath(id), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The two header words that change after creation: every mapping and every
// process sees one value, stored little-endian where the layout puts it.
TEST(SurfaceHeaderWords, UseCountAndFrameSerialAreOneValueForEveryMapping) {
  auto made = Surface::Create(4, 2, 16, 32);
  ASSERT_TRUE(made);
  auto reader = Surface::Lookup(made->id(), false);
  auto holder = Surface::LookupToHold(made->id());
  ASSERT_TRUE(reader && holder);
  EXPECT_EQ(made->useCount(), 0u);
  EXPECT_EQ(made->frameSerial(), 0u);

  EXPECT_TRUE(holder->RaiseUseCount());
  EXPECT_FALSE(reader->RaiseUseCount()) << "a read-only mapping cannot hold a frame";
  EXPECT_FALSE(reader->LowerUseCount());
  EXPECT_EQ(reader->RaiseFrameSerial(), 0u);
  const uint32_t id = made->id();
  pid_t pid = Fork([id] {
    auto other = Surface::LookupToHold(id);
    if (!other) return 1;
    for (int i = 0; i < 1000; ++i) other->RaiseUseCount();
    for (int i = 0; i < 999; ++i) other->LowerUseCount();
    return other->useCount() >= 2 ? 0 : 2;
  });
  for (int i = 0; i < 1000; ++i) made->RaiseFrameSerial();
  ASSERT_EQ(Reap(pid), 0);
  EXPECT_EQ(made->useCount(), 2u);
  EXPECT_EQ(reader->useCount(), 2u);
  EXPECT_EQ(holder->frameSerial(), 1000u);

  const std::vector<uint8_t> bytes = ObjectBytes(id);
  ASSERT_GE(bytes.size(), 64u);
  EXPECT_EQ(Le32(bytes, kSurfaceUseCountOffset), 2u);
  EXPECT_EQ(Le64(bytes, kSurfaceFrameSerialOffset), 1000u);
  for (size_t i = 56; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
  const auto parsed = ParseSurfaceHeader(std::span<const uint8_t, kSurfaceHeaderSize>(bytes.data(), 64),
                                         id, bytes.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->useCount, 2u);
  EXPECT_EQ(parsed->frameSerial, 1000u);
  EXPECT_TRUE(holder->LowerUseCount());
  EXPECT_EQ(made->useCount(), 1u);
}

// A host that holds frames writes the header, and only the header page: the
// rows past it stay read-only in its mapping.
TEST(SurfaceLookup, AMappingToHoldWritesTheHeaderPageButNotTheRowsBeyondIt) {
  auto made = Surface::Create(1024, 8, 4096, 32);  // 32 KiB of rows
  ASSERT_TRUE(made);
  const uint32_t id = made->id();
  struct Store {
    const char* what;
    size_t offsetInData;
    int status;  // exit status of the child, 100 + signal when killed
  };
  const Store stores[] = {
      {"header word", SIZE_MAX, 0},
      {"a row on a later page", 4096 * 4, 100 + SIGSEGV},
      {"the last byte of the last row", 4096 * 8 - 1, 100 + SIGSEGV},
  };
  for (const Store& store : stores) {
    pid_t pid = Fork([id, store] {
      auto held = Surface::LookupToHold(id);
      if (!held) return 1;
      if (store.offsetInData == SIZE_MAX) return held->RaiseUseCount() ? 0 : 2;
      ::signal(SIGSEGV, SIG_DFL);  // die by the signal, also under a sanitizer's handler
      const_cast<volatile uint8_t*>(held->data())[store.offsetInData] = 1;
      return 0;
    });
    EXPECT_EQ(Reap(pid), store.status) << store.what;
  }
  EXPECT_EQ(made->useCount(), 1u);
}

// A name removed and made again names a new object: a kept mapping must be
// told from it.
TEST(Surface, StillNamedTellsAMappingFromALaterObjectUnderItsName) {
  auto made = Surface::Create(4, 2, 16, 32);
  ASSERT_TRUE(made);
  const uint32_t id = made->id();
  auto kept = Surface::LookupToHold(id);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(made->StillNamed());
  EXPECT_TRUE(kept->StillNamed());

  made->Unlink();
  EXPECT_FALSE(made->StillNamed());
  EXPECT_FALSE(kept->StillNamed());

  RawObject again(id, ObjectBytes(SmallArgbHeader(id), 0x33), 0600);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(kept->StillNamed()) << "same name, another object";
  auto fresh = Surface::LookupToHold(id);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->StillNamed());
  EXPECT_EQ(fresh->data()[0], 0x33);
}

// Each case takes a valid object and breaks one thing; the look-up must treat
// the result as no surface at all, read-only and writable alike.
struct RejectCase {
  const char* what;
  std::function<void(SurfaceHeader&, std::vector<uint8_t>& object, mode_t& mode)> breakIt;
};

class SurfaceLookupRejects : public ::testing::TestWithParam<RejectCase> {};

// 4 x 2 ARGB: 16 bytes per row, 32 data bytes after the 64-byte header.
std::vector<uint8_t> ObjectFor(const SurfaceHeader& h, size_t totalSize) {
  std::vector<uint8_t> b(totalSize, 0x5A);
  if (totalSize >= kSurfaceHeaderSize) {
    EncodeSurfaceHeader(h, std::span<uint8_t, kSurfaceHeaderSize>(b.data(), kSurfaceHeaderSize));
  } else {
    std::vector<uint8_t> full(kSurfaceHeaderSize);
    EncodeSurfaceHeader(h, std::span<uint8_t, kSurfaceHeaderSize>(full.data(), kSurfaceHeaderSize));
    std::copy(full.begin(), full.begin() + totalSize, b.begin());
  }
  return b;
}

uint32_t UnusedId() {
  // An id no surface has now: made and released.
  auto s = Surface::Create(1, 1, 4, 32);
  return s ? s->id() : 0;
}

TEST(SurfaceLookup, AcceptsTheUnbrokenObjectTheRejectionCasesStartFrom) {
  const uint32_t id = UnusedId();
  ASSERT_NE(id, 0u);
  RawObject raw(id, ObjectFor(SmallArgbHeader(id), 96), 0600);
  ASSERT_TRUE(raw.ok());
  auto s = Surface::Lookup(id, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dataSize(), 32u);
  EXPECT_EQ(s->data()[0], 0x5A);
  // A larger dataOffset, still a multiple of 64 and within the object, is fine.
  const uint32_t id2 = UnusedId();
  SurfaceHeader h = SmallArgbHeader(id2);
  h.dataOffset = 128;
  RawObject raw2(id2, ObjectFor(h, 160), 0600);
  ASSERT_TRUE(raw2.ok());
  EXPECT_TRUE(Surface::Lookup(id2, false));
}

TEST_P(SurfaceLookupRejects, BrokenObject) {
  const uint32_t id = UnusedId();
  ASSERT_NE(id, 0u);
  SurfaceHeader h = SmallArgbHeader(id);
  std::vector<uint8_t> object = ObjectFor(h, 96);
  mode_t mode = 0600;
  GetParam().breakIt(h, object, mode);
  RawObject raw(id, object, mode);
  ASSERT_TRUE(raw.ok());
  EXPECT_FALSE(Surface::Lookup(id, false)) << GetParam().what;
  EXPECT_FALSE(Surface::Lookup(id, true)) << GetParam().what;
  EXPECT_TRUE(ShmExists(id)) << "a rejected object is left as it is";
}

// Re-encodes the header after changing it, keeping the object's size.
std::function<void(SurfaceHeader&, std::vector<uint8_t>&, mode_t&)> WithHeader(
    std::function<void(SurfaceHeader&)> change) {
  return [change](SurfaceHeader& h, std::vector<uint8_t>& object, mode_t&) {
    change(h);
    EncodeSurfaceHeader(h, std::span<uint8_t, kSurfaceHeaderSize>(object.data(), kSurfaceHeaderSize));
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SurfaceLookupRejects,
    ::testing::Values(
        RejectCase{"mode 0644", [](SurfaceHeader&, std::vector<uint8_t>&, mode_t& m) { m = 0644; }},
        RejectCase{"mode 0660", [](SurfaceHeader&, std::vector<uint8_t>&, mode_t& m) { m = 0660; }},
        RejectCase{"mode 0400", [](SurfaceHeader&, std::vector<uint8_t>&, mode_t& m) { m = 0400; }},
        RejectCase{"wrong magic",
                   [](SurfaceHeader&, std::vector<uint8_t>& o, mode_t&) { o[3] = 'X'; }},
        RejectCase{"version 2", WithHeader([](SurfaceHeader& h) { h.version = 2; })},
        RejectCase{"id differs from the name's", WithHeader([](SurfaceHeader& h) { h.id += 1; })},
        RejectCase{"width 0", WithHeader([](SurfaceHeader& h) { h.width = 0; })},
        RejectCase{"height 0", WithHeader([](SurfaceHeader& h) {
                     h.height = 0;
                     h.dataSize = 0;
                   })},
        RejectCase{"bytes per row below the format's need", WithHeader([](SurfaceHeader& h) {
                     h.bytesPerRow = 12;
                     h.dataSize = 24;
                   })},
        RejectCase{"v210 rows too short for the width", WithHeader([](SurfaceHeader& h) {
                     h.pixelFormat = PixelFormatCode("v210");
                     h.width = 7;  // needs 32 bytes per row
                   })},
        RejectCase{"dataOffset below 64", WithHeader([](SurfaceHeader& h) { h.dataOffset = 0; })},
        RejectCase{"dataOffset not a multiple of 64",
                   WithHeader([](SurfaceHeader& h) { h.dataOffset = 48; })},
        RejectCase{"dataOffset beyond the object",
                   WithHeader([](SurfaceHeader& h) { h.dataOffset = 128; })},
        RejectCase{"dataSize not bytes per row times height",
                   WithHeader([](SurfaceHeader& h) { h.dataSize = 31; })},
        RejectCase{"dataSize larger than the object", WithHeader([](SurfaceHeader& h) {
                     h.height = 3;
                     h.dataSize = 48;
                   })},
        RejectCase{"rows and offset that overflow 32 bits", WithHeader([](SurfaceHeader& h) {
                     h.dataOffset = 0xFFFFFFC0u;
                     h.bytesPerRow = 0xFFFFFFFFu;
                     h.height = 0xFFFFFFFFu;
                     h.dataSize = uint64_t{0xFFFFFFFFu} * 0xFFFFFFFFu;
                   })},
        RejectCase{"object truncated inside the pixels",
                   [](SurfaceHeader&, std::vector<uint8_t>& o, mode_t&) { o.resize(80); }},
        RejectCase{"object shorter than the header",
                   [](SurfaceHeader&, std::vector<uint8_t>& o, mode_t&) { o.resize(40); }},
        RejectCase{"empty object",
                   [](SurfaceHeader&, std::vector<uint8_t>& o, mode_t&) { o.clear(); }}),
    [](const ::testing::TestParamInfo<RejectCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(SurfaceLookup, NoObjectAndIdZeroAreNotFound) {
  EXPECT_FALSE(Surface::Lookup(0, false));
  EXPECT_FALSE(Surface::Lookup(UnusedId(), false));
}

TEST(StaleSurfaceSweep, RemovesSurfacesOfADeadCreatorAndKeepsLiveOnes) {
  int idPipe[2];
  ASSERT_EQ(::pipe(idPipe), 0);
  // The child makes a surface and ends without running destructors, as a
  // crashed helper would.
  pid_t pid = Fork([&] {
    auto s = Surface::Create(2, 2, 8, 32);
    uint32_t id = s ? s->id() : 0;
    if (::write(idPipe[1], &id, sizeof id) != sizeof id) return 1;
    ::_exit(0);
  });
  ::close(idPipe[1]);
  uint32_t deadId = 0;
  ASSERT_EQ(::read(idPipe[0], &deadId, sizeof deadId), static_cast<ssize_t>(sizeof deadId));
  ::close(idPipe[0]);
  ShmNameGuard guard(deadId);
  ASSERT_NE(deadId, 0u);
  ASSERT_EQ(Reap(pid), 0);
  ASSERT_TRUE(ShmExists(deadId)) << "the crash must have left the surface behind";

  auto live = Surface::Create(2, 2, 8, 32);
  ASSERT_TRUE(live);
  // An object whose header cannot be read may be mid-creation: left alone.
  const uint32_t rawId = UnusedId();
  RawObject unreadable(rawId, std::vector<uint8_t>(10, 0), 0600);
  ASSERT_TRUE(unreadable.ok());

  EXPECT_GE(RemoveStaleSurfaces(), 1u);
  EXPECT_FALSE(ShmExists(deadId));
  EXPECT_TRUE(ShmExists(live->id()));
  EXPECT_TRUE(ShmExists(rawId));
}

// Our objects in /dev/shm that the sweep would have to judge: id and size.
std::vector<std::pair<uint32_t, off_t>> OwnObjects() {
  std::vector<std::pair<uint32_t, off_t>> found;
  const std::string prefix = std::string(kSurfaceNamePrefix + 1) + std::to_string(::geteuid()) + "-";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    struct stat st;
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    found.emplace_back(static_cast<uint32_t>(std::stoul(name.substr(prefix.size()))), st.st_size);
  }
  return found;
}

TEST(StaleSurfaceSweep, AnObjectWithoutAHeaderIsRemovedOnlyOnceItIsOld) {
  const uint32_t empty = UnusedId();
  RawObject a(empty, {}, 0600);
  const uint32_t partial = UnusedId();
  RawObject b(partial, std::vector<uint8_t>(10, 0), 0600);
  ASSERT_TRUE(a.ok() && b.ok());
  RemoveStaleSurfaces();
  EXPECT_TRUE(ShmExists(empty)) << "may be in the middle of being created";
  EXPECT_TRUE(ShmExists(partial));
  RemoveStaleSurfaces(std::chrono::seconds(0));
  EXPECT_FALSE(ShmExists(empty));
  EXPECT_FALSE(ShmExists(partial));
}

// A creator killed at any moment of making or dropping surfaces leaves at most
// an empty name (the instant between creating it and writing the header),
// never an object the sweep cannot attribute.
TEST(StaleSurfaceSweep, ACreatorKilledAtAnyMomentLeavesNothingUnattributable) {
  std::mt19937 random(42);
  for (int round = 0; round < 30; ++round) {
    pid_t pid = Fork([] {
      for (;;) Surface::Create(1920, 1080, 5120, 0x76323130);  // made and dropped at once
      return 0;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 3000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  RemoveStaleSurfaces();
  for (const auto& [id, size] : OwnObjects()) {
    if (size == 0) continue;
    auto s = Surface::Lookup(id, false);
    EXPECT_TRUE(s && ::kill(s->creatorPid(), 0) == 0)
        << "object " << id << " of " << size << " bytes left behind";
  }
  RemoveStaleSurfaces(std::chrono::seconds(0));  // the empty names, if any
}

}  // namespace
}  // namespace mh
