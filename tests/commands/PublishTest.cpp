// Publishing frames to the host and adopting the host's surfaces, checked
// through look-ups by id as the other side would make them.

#include "commands/Publish.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "image/Image.h"
#include "platform/surface/Surface.h"
#include "platform/surface/SurfaceFormat.h"
#include "surface/ShmObjects.h"

namespace mh {
namespace {

// An image block of `height` rows of `stride` bytes holding 0, 1, 2, ...
void MakeImage(Image& image, int32_t width, int32_t height, int32_t stride) {
  // ASSERT_TRUE can only stand in a function returning void, and a failure here leaves this helper
  // alone, not the test that called it.
  ASSERT_TRUE(image.Allocate(width, height, stride));
  // The bytes run 1, 4, 7 and so on, wrapping past 255. Neighbours always differ, so swapping a
  // pair cannot go unnoticed. All rows are written through rows[0], as one block with the padding
  // included.
  for (int32_t i = 0; i < stride * height; ++i) image.rows[0][i] = static_cast<uint8_t>(i * 3 + 1);
}

std::vector<uint8_t> Block(const Image& image) {
  return std::vector<uint8_t>(image.rows[0], image.rows[0] + image.stride * image.height);
}
// Takes the surface's whole data size, so comparing it with an expected block also checks that the
// surface is exactly as long as the image.
std::vector<uint8_t> Content(const Surface& s) {
  return std::vector<uint8_t>(s.data(), s.data() + s.dataSize());
}

TEST(PublishImage, DeepRgbAndGreyAlphaFormatsAreWordSwappedOthersCopiedAsIs) {
  struct Case {
    uint32_t format;
    int32_t width;
    int32_t stride;  // above the minimum, so padding bytes travel too
    bool swapped;
  };
  // Three b48r pixels take 18 bytes, so a stride of 24 leaves 6 bytes of padding per row. Of the
  // 16-bit formats, b16g is the one expected to arrive unswapped.
  const Case cases[] = {
      {PixelFormatCode("b48r"), 3, 24, true},  {PixelFormatCode("b64a"), 2, 20, true},
      {PixelFormatCode("b32a"), 3, 16, true},  {PixelFormatCode("b16g"), 3, 8, false},
      {32, 3, 16, false},                      {PixelFormatCode("2vuy"), 4, 12, false},
      {PixelFormatCode("v210"), 6, 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    Image image;
    MakeImage(image, c.width, 2, c.stride);
    SurfacePublisher publisher;
    std::optional<uint32_t> id = publisher.PublishImage(image, c.format);
    ASSERT_TRUE(id);
    auto seen = Surface::Lookup(*id, false);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->width(), static_cast<uint32_t>(c.width));
    EXPECT_EQ(seen->height(), 2u);
    EXPECT_EQ(seen->bytesPerRow(), static_cast<uint32_t>(c.stride));
    EXPECT_EQ(seen->pixelFormat(), c.format);
    std::vector<uint8_t> expected = Block(image);
    // The swap covers the full block, so padding bytes are expected to be swapped along with the
    // pixels.
    if (c.swapped) SwapBytePairs(expected.data(), expected.size());
    EXPECT_EQ(Content(*seen), expected);
  }
}

TEST(PublishImage, FirstB48rSampleStoredAs3412ArrivesAs1234) {
  Image image;
  MakeImage(image, 1, 1, 6);
  // Overwrites the filled pattern with the sample 0x1234, low byte first. The surface must hold it
  // high byte first.
  image.rows[0][0] = 0x34;
  image.rows[0][1] = 0x12;
  SurfacePublisher publisher;
  auto id = publisher.PublishImage(image, PixelFormatCode("b48r"));
  ASSERT_TRUE(id);
  auto seen = Surface::Lookup(*id, false);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->data()[0], 0x12);
  EXPECT_EQ(seen->data()[1], 0x34);
  EXPECT_EQ(image.rows[0][0], 0x34) << "the cached image is not changed";
}

TEST(PublishImage, ImagesThatCannotMakeASurfaceFail) {
  SurfacePublisher publisher;
  Image empty;
  EXPECT_FALSE(publisher.PublishImage(empty, 32));
  Image narrow;
  MakeImage(narrow, 4, 1, 8);  // 8 bytes per row cannot hold 4 ARGB pixels
  EXPECT_FALSE(publisher.PublishImage(narrow, 32));
  // A refused image must leave nothing behind in the publisher's window of held surfaces.
  EXPECT_EQ(publisher.heldCount(), 0u);
}

TEST(PublishDecodedBuffer, ABufferInASurfaceIsPublishedWithoutACopy) {
  auto surface = Surface::Create(2, 2, 8, 32);
  ASSERT_TRUE(surface);
  // The surface is passed as the buffer's owner as well as its memory, which lets the publisher
  // answer with that surface's own id instead of filling another one.
  PixelBuffer buffer(2, 2, 8, 32, surface->data(), surface);
  SurfacePublisher publisher;
  EXPECT_EQ(publisher.PublishDecodedBuffer(buffer), surface->id());
  EXPECT_EQ(publisher.heldCount(), 1u);
}

TEST(PublishDecodedBuffer, ABufferInPrivateMemoryIsCopiedByteForByteWithItsPadding) {
  std::vector<uint8_t> pixels(3 * 20);
  // Values fall from 200 to 141 over the 60 bytes, so each byte is unique and a shifted or swapped
  // copy would show.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(200 - i);
  bool released = false;
  {
    // The release callback belongs to this buffer, not to the one below. It must stay uncalled
    // while the buffer lives, even though publishing it is refused.
    PixelBuffer buffer(4, 3, 20, PixelFormatCode("b64a"), pixels.data(), nullptr,
                       [&] { released = true; });
    // 4 b64a pixels need 32 bytes: too wide for 20, so use 2 pixels instead.
    PixelBuffer fits(2, 3, 20, PixelFormatCode("b64a"), pixels.data());
    SurfacePublisher publisher;
    EXPECT_FALSE(publisher.PublishDecodedBuffer(buffer)) << "rows too short for the width";
    auto id = publisher.PublishDecodedBuffer(fits);
    ASSERT_TRUE(id);
    auto seen = Surface::Lookup(*id, false);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->bytesPerRow(), 20u);
    EXPECT_EQ(Content(*seen), pixels) << "no bytes swapped on this path";
    EXPECT_FALSE(released) << "publishing does not release the decoder's buffer";
  }
  // Leaving the scope destroyed the buffer, and that is what runs the callback.
  EXPECT_TRUE(released);
}

TEST(SurfacePublisher, OnlyAFewNamesAreHeldAndAllGoWithThePublisher) {
  Image image;
  MakeImage(image, 2, 2, 8);
  std::set<uint32_t> ids;
  {
    // A window of two, with no pool passed in, so the test holds nothing that could keep the
    // surfaces alive after the publisher.
    SurfacePublisher publisher(nullptr, 2);
    for (int i = 0; i < 30; ++i) {
      auto id = publisher.PublishImage(image, 32);
      ASSERT_TRUE(id);
      ids.insert(*id);
      // Called after each publish, as a host reply would be followed by it. The bound on held
      // surfaces is checked once this step is done.
      publisher.OnFrameDelivered();
      EXPECT_LE(publisher.heldCount(), 2u);
    }
    // The window's two and the pool's free ones, written in turn.
    EXPECT_LE(ids.size(), 2u + 5u);
  }
  // Must come after the publisher's scope: by then neither held nor pooled surfaces may still be
  // found by name.
  for (uint32_t id : ids) EXPECT_FALSE(Surface::Lookup(id, false));
}

// Both publishing paths write into surfaces of the pool: an id comes back only
// after three more frame replies, its serial raised, holding the new frame.
TEST(SurfacePublisher, IdsComeBackAfterTheWindowWithTheSerialRaisedAndTheNewFrame) {
  // Shared with the publisher, so that surfaces the test takes for decoded buffers and those used
  // for images come from the same stock.
  auto pool = std::make_shared<SurfacePool>();
  SurfacePublisher publisher(pool);
  std::map<uint32_t, std::pair<int, uint64_t>> last;  // id: reply, serial
  int reused = 0;
  for (int reply = 0; reply < 40; ++reply) {
    Image image;
    MakeImage(image, 2, 2, 8);
    // Marks the frame with its reply number, which is unique over the 40 replies, so a reused
    // surface still holding an older frame is caught.
    image.rows[0][0] = static_cast<uint8_t>(reply);
    std::optional<uint32_t> id;
    // Odd replies take the image path and even ones the decoded path, so an id may return through
    // either of them.
    if (reply % 2) {
      id = publisher.PublishImage(image, 32);
    } else {
      auto buffer = pool->Take(2, 2, 8, 32);
      ASSERT_TRUE(buffer);
      std::memcpy(buffer->data(), image.rows[0], 16);
      id = publisher.PublishDecodedBuffer(PixelBuffer(2, 2, 8, 32, buffer->data(), buffer));
    }
    ASSERT_TRUE(id);
    auto seen = Surface::Lookup(*id, false);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->data()[0], static_cast<uint8_t>(reply));
    if (auto before = last.find(*id); before != last.end()) {
      ++reused;
      // Three replies must lie between two uses: an id sent with reply 5 may come back with reply
      // 9 at the earliest.
      EXPECT_GE(reply - before->second.first, 4) << "id " << *id << " back inside the window";
      EXPECT_GT(seen->frameSerial(), before->second.second);
    } else {
      EXPECT_EQ(seen->frameSerial(), 1u) << "raised once for the first frame";
    }
    // Recorded only after the checks above, which need the values from the id's previous use.
    last[*id] = {reply, seen->frameSerial()};
    publisher.OnFrameDelivered();
  }
  // Each reply either adds an id or counts as a reuse, so at most 12 ids over 40 replies means at
  // least 28 reuses.
  EXPECT_GT(reused, 20) << "surfaces are reused";
  EXPECT_LE(last.size(), 12u);
}

TEST(AdoptHostSurface, WrapsTheHostSurfaceAndHoldsItUntilReleased) {
  auto host = Surface::Create(3, 2, 12, 24);
  ASSERT_TRUE(host);
  host->data()[0] = 9;
  SurfacePublisher publisher;
  PixelBuffer buffer = publisher.AdoptHostSurface(host->id());
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer.width(), 3);
  EXPECT_EQ(buffer.height(), 2);
  EXPECT_EQ(buffer.bytesPerRow(), 12);
  EXPECT_EQ(buffer.pixelFormat(), 24u);
  EXPECT_EQ(buffer.base()[0], 9);
  ASSERT_TRUE(buffer.surface());
  EXPECT_EQ(buffer.surface()->id(), host->id());
  // The buffer and the publisher's kept mapping; forgetting drops the latter.
  EXPECT_EQ(buffer.surface().use_count(), 2);
  publisher.ForgetHostSurfaces();
  EXPECT_EQ(buffer.surface().use_count(), 1) << "the buffer holds the only adopted reference";
}

// Hosts write frame after frame into the same few surfaces.
TEST(AdoptHostSurface, AKeptMappingServesTheNextFrameInTheSameSurface) {
  auto host = Surface::Create(3, 2, 12, 24);
  ASSERT_TRUE(host);
  SurfacePublisher publisher;
  host->data()[0] = 1;
  // Keeps only the address for a later comparison. The buffer itself goes at the end of the block,
  // leaving the publisher's mapping as what can serve the next call.
  const uint8_t* first = nullptr;
  {
    PixelBuffer buffer = publisher.AdoptHostSurface(host->id());
    ASSERT_TRUE(buffer);
    first = buffer.base();
    EXPECT_EQ(buffer.base()[0], 1);
  }
  host->data()[0] = 2;  // the host's next frame
  PixelBuffer again = publisher.AdoptHostSurface(host->id());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.base(), first) << "mapped afresh";
  EXPECT_EQ(again.base()[0], 2);
}

// A kept mapping is never trusted past a change of the object or its header.
TEST(AdoptHostSurface, ANameMadeAnewOrAHeaderRewrittenIsLookedUpAfresh) {
  // The low half comes from the process id, so test processes running side by side normally use
  // different names.
  const uint32_t id = 0x5eed0000u + uint32_t(::getpid() & 0xFFFF);
  auto object = [id](uint32_t width, uint8_t pixel) {
    SurfaceHeader h;
    h.id = id;
    h.width = width;
    h.height = 2;
    h.bytesPerRow = 12;
    h.pixelFormat = 24;
    h.dataSize = 24;
    h.creatorPid = ::getpid();
    // Fills header space and pixels alike with the pixel value. The header is then encoded over
    // the front, so this order matters. The 24 data bytes are two rows of 12.
    std::vector<uint8_t> bytes(kSurfaceHeaderSize + 24, pixel);
    EncodeSurfaceHeader(h, std::span<uint8_t, kSurfaceHeaderSize>(bytes.data(), kSurfaceHeaderSize));
    return std::make_unique<testing::RawObject>(id, bytes, 0600);
  };
  SurfacePublisher publisher;
  auto made = object(3, 7);
  ASSERT_TRUE(made->ok());
  ASSERT_EQ(publisher.AdoptHostSurface(id).base()[0], 7);
  // The old object has to go first. With a plain assignment the new one would be made while the
  // old still held the name, and destroying the old one afterwards would unlink that name.
  made.reset();  // unlinked, and made anew under the same name
  made = object(2, 8);
  ASSERT_TRUE(made->ok());
  PixelBuffer renewed = publisher.AdoptHostSurface(id);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed.base()[0], 8);
  EXPECT_EQ(renewed.width(), 2);

  // The same object, its header rewritten by its creator.
  auto host = Surface::Create(3, 2, 12, 24);
  ASSERT_TRUE(host);
  ASSERT_EQ(publisher.AdoptHostSurface(host->id()).width(), 3);
  SurfaceHeader h;
  h.id = host->id();
  h.width = 2;
  h.height = 2;
  h.bytesPerRow = 12;
  h.pixelFormat = 24;
  h.dataSize = 24;
  h.creatorPid = ::getpid();
  // The header lies directly before the pixel data, so this rewrites it in place. The object and
  // its name stay the same and only the width changes, from 3 to 2, so comparing objects alone
  // would not reveal it.
  EncodeSurfaceHeader(h, std::span<uint8_t, kSurfaceHeaderSize>(host->data() - kSurfaceHeaderSize,
                                                                 kSurfaceHeaderSize));
  EXPECT_EQ(publisher.AdoptHostSurface(host->id()).width(), 2);
}

TEST(AdoptHostSurface, AnIdThatNamesNoSurfaceFails) {
  SurfacePublisher publisher;
  uint32_t gone;
  {
    auto s = Surface::Create(1, 1, 4, 32);
    ASSERT_TRUE(s);
    // The id outlives its surface, whose only reference ends with this block, taking the name with
    // it.
    gone = s->id();
  }
  EXPECT_FALSE(publisher.AdoptHostSurface(gone));
  EXPECT_FALSE(publisher.AdoptHostSurface(0));
}

}  // namespace
}  // namespace mh
