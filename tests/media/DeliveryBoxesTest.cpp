// The delivery boxes on their own: sample entry edits that keep what they do
// not change, the colour box's two forms, timecodes counted at the movie's
// rate, the timecode track, and adding it to a real movie box.

#include "platform/media/boxes/DeliveryBoxes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "media/BoxTree.h"
#include "media/MediaTestSupport.h"
#include "platform/media/FFmpegCompat.h"
#include "platform/media/FourCC.h"
#include "platform/media/boxes/BoxEditor.h"
#include "platform/media/boxes/BoxReader.h"
#include "platform/media/write/Delivery.h"

namespace mh::media {
namespace {

using Buf = std::vector<uint8_t>;
using test::GetU32;
using test::Type;

// The size field counts the 8 header bytes as well as the payload, so the two-byte 'fiel' payload
// {1, 0} makes a 10-byte box whose size reads 10.
Buf Ext(uint32_t type, Buf payload) {
  Buf b;
  test::PutU32(b, uint32_t(payload.size() + 8));
  test::PutU32(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A video sample entry: header, 78 bytes of fixed fields, then `extensions`.
Buf Entry(const Buf& extensions) {
  // 86 is the 8-byte box header plus the 78 fixed bytes. They start as zero, so a byte an edit
  // writes shows up against this background.
  Buf e(86, 0);
  e[7] = 'x';
  e.insert(e.end(), extensions.begin(), extensions.end());
  const uint32_t size = uint32_t(e.size());
  // The size goes in big-endian and only after the extensions are appended, because it has to
  // cover them: with one 10-byte 'fiel' box it is 96, stored as 0, 0, 0, 96.
  for (int i = 0; i < 4; ++i) e[size_t(i)] = uint8_t(size >> (24 - 8 * i));
  return e;
}

// Joins boxes in the order given, with nothing between them, which lets the cases below spell out
// the exact byte order they expect.
Buf Cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each case runs the same edits over different extensions and compares whole entries. An edit
// takes the place of the first box of its type, later boxes of that type are dropped, and types
// not yet present are appended in the order of the edits.
TEST(SampleEntryEditsTest, ReplaceInPlaceAppendTheRestAndKeepTheTail) {
  const Buf fiel = Ext(Type("fiel"), {1, 0}), pasp = Ext(Type("pasp"), Buf(8, 1));
  const Buf newFiel = Ext(Type("fiel"), {2, 9}), colr = Ext(Type("colr"), {'n', 'c', 'l', 'c', 0, 1, 0, 1, 0, 1});
  const struct {
    const char* name;
    Buf before, after;
  } cases[] = {
      {"in place", Cat({fiel, pasp}), Cat({newFiel, pasp, colr})},
      {"appended", pasp, Cat({pasp, newFiel, colr})},
      {"a second box of a type goes", Cat({fiel, pasp, fiel}), Cat({newFiel, pasp, colr})},
      {"a terminating zero word stays last", Cat({pasp, Buf(4, 0)}), Cat({pasp, newFiel, colr, Buf(4, 0)})},
  };
  SampleEntryEdits edits;
  edits.vendor = FourCC("FFMP");
  edits.compressorName = "ProRes 422 HQ";
  edits.extensions = {{Type("fiel"), {2, 9}}, {Type("colr"), {'n', 'c', 'l', 'c', 0, 1, 0, 1, 0, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buf entry = Entry(c.before);
    ASSERT_EQ(EditVideoSampleEntry(edits, &entry), 0);
    // Building the expected entry anew also checks the size field: "in place" starts at 86 + 10 +
    // 16 = 112 bytes and must end, size included, at 86 + 10 + 16 + 18 = 130.
    Buf expected = Entry(c.after);
    std::copy_n("FFMP", 4, expected.begin() + 20);
    // The compressor name is a length byte followed by its characters, in a fixed 32-byte field at
    // offsets 50 to 81. "ProRes 422 HQ" has 13 characters, and the bytes after it stay zero.
    expected[50] = 13;
    std::copy_n("ProRes 422 HQ", 13, expected.begin() + 51);
    EXPECT_EQ(entry, expected);
  }
}

TEST(SampleEntryEditsTest, LongNamesAreCutAndDamagedEntriesRefused) {
  SampleEntryEdits edits;
  edits.compressorName = std::string(40, 'n');
  Buf entry = Entry({});
  ASSERT_EQ(EditVideoSampleEntry(edits, &entry), 0);
  // One byte of the 32-byte field holds the length, which leaves room for 31 of the 40 characters.
  // The last one lands at offset 81, and a longer copy would run into the depth at 82.
  EXPECT_EQ(entry[50], 31);
  EXPECT_EQ(entry[50 + 31], 'n');
  EXPECT_EQ(entry[50 + 32], 0);  // depth, untouched

  Buf shortEntry(60, 0);
  // The size field agrees with the buffer here, so the entry is refused for being shorter than the
  // 86 fixed bytes and not for a mismatch.
  shortEntry[3] = 60;
  EXPECT_EQ(EditVideoSampleEntry(edits, &shortEntry), AVERROR_INVALIDDATA);
  Buf wrongSize = Entry({});
  // The entry now claims 90 bytes while the buffer holds 86. The copy taken next shows that a
  // refused entry is not partly edited.
  wrongSize[3] += 4;
  const Buf kept = wrongSize;
  EXPECT_EQ(EditVideoSampleEntry(edits, &wrongSize), AVERROR_INVALIDDATA);
  EXPECT_EQ(wrongSize, kept);
}

// Both forms carry primaries, transfer and matrix as 16-bit big-endian codes. 'nclx' adds an
// eleventh byte whose top bit is the full-range flag, hence 0x80 or 0. One code that doesn't fit
// 'nclc' is enough to switch the form, as the last two cases show.
TEST(ColourPayloadTest, NclcWhereTheCodesFitItNclxElse) {
  const struct {
    ColourCodes codes;
    Buf payload;
  } cases[] = {
      {{1, 1, 1, false}, {'n', 'c', 'l', 'c', 0, 1, 0, 1, 0, 1}},
      {{6, 7, 7, false}, {'n', 'c', 'l', 'c', 0, 6, 0, 7, 0, 7}},
      {{5, 1, 6, true}, {'n', 'c', 'l', 'c', 0, 5, 0, 1, 0, 6}},  // 'nclc' has no range
      {{9, 16, 9, false}, {'n', 'c', 'l', 'x', 0, 9, 0, 16, 0, 9, 0}},
      {{9, 18, 9, true}, {'n', 'c', 'l', 'x', 0, 9, 0, 18, 0, 9, 0x80}},
      {{1, 13, 1, false}, {'n', 'c', 'l', 'x', 0, 1, 0, 13, 0, 1, 0}},  // sRGB transfer
      {{12, 1, 1, false}, {'n', 'c', 'l', 'x', 0, 12, 0, 1, 0, 1, 0}},  // P3 primaries
  };
  for (const auto& c : cases) {
    // Packs the three codes into one readable number for the failure message: 9, 16, 9 becomes
    // 91609.
    SCOPED_TRACE(c.codes.primaries * 10000 + c.codes.transfer * 100 + c.codes.matrix);
    EXPECT_EQ(ColourPayload(c.codes), c.payload);
  }
}

// Drop-frame skips numbers, not frames: two at 29.97 and four at 59.94 at the start of each
// minute, except every tenth. So 00:01:00;02 is 1802 - 2 = 1800, and 23:59:59;29 is 2591999 less 2
// for each of 1296 minutes, which gives 2589407.
TEST(ParseTimecodeTest, FramesCountedAtTheMoviesRate) {
  const struct {
    const char* text;
    double rate;
    uint32_t frame;
    int fps;
    uint32_t scale, duration;
  } good[] = {
      {"00:00:00:00", 25, 0, 25, 25, 1},
      {"10:00:00:00", 25, 900000, 25, 25, 1},
      {"01:00:00:00", 29.97, 108000, 30, 30000, 1001},  // non-drop at 29.97
      {"00:01:00;02", 29.97, 1800, 30, 30000, 1001},    // the first number a minute keeps
      {"00:10:00;00", 29.97, 17982, 30, 30000, 1001},   // the tenth minute drops none
      {"23:59:59;29", 29.97, 2589407, 30, 30000, 1001},
      {"00:01:00;04", 59.94, 3600, 60, 60000, 1001},
      {"00:00:01:00", 23.976, 24, 24, 24000, 1001},
      {"00:00:01:49", 50, 99, 50, 50, 1},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(std::string(g.text) + " at " + std::to_string(g.rate));
    TimecodeStart t;
    ASSERT_EQ(ParseTimecode(g.text, g.rate, &t), 0);
    EXPECT_TRUE(t.present);
    EXPECT_EQ(t.frameNumber, g.frame);
    EXPECT_EQ(t.framesPerSecond, g.fps);
    EXPECT_EQ(t.timeScale, g.scale);
    EXPECT_EQ(t.frameDuration, g.duration);
    // The separator before the frames decides the counting: ';' asks for drop-frame and ':' for
    // non-drop, also at 29.97.
    EXPECT_EQ(t.dropFrame, std::string(g.text).find(';') != std::string::npos);
  }
  const struct {
    const char* text;
    double rate;
  } bad[] = {
      {"00:01:00;00", 29.97}, {"00:01:00;01", 29.97}, {"00:02:00;03", 59.94},  // numbers drop-frame skips
      {"01:00:00;00", 25},    {"00:00:00;00", 23.976},                        // drop-frame at other rates
      {"24:00:00:00", 25},    {"00:60:00:00", 25}, {"00:00:60:00", 25}, {"00:00:00:25", 25},
      {"0:00:00:00", 25},     {"00:00:00:000", 25}, {"00.00.00.00", 25}, {"00:00:00:+1", 25},
      {"-1:00:00:00", 25},    {"00:00:00:-1", 25},  {"00: 0:00:00", 25},
      {"00:00:00:00", 12.34}, {"00:00:00:00", 0},  {"", 25},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.text) + " at " + std::to_string(b.rate));
    TimecodeStart t;
    // A value that differs from a fresh result makes a write before the failure visible.
    t.frameNumber = 7;
    EXPECT_EQ(ParseTimecode(b.text, b.rate, &t), AVERROR(EINVAL));
    EXPECT_EQ(t.frameNumber, 7u);  // left as it was
  }
}

test::Box ParsedTrack(const Buf& trak) {
  // A helper that returns a value can't use the ASSERT macros, so a wrong count is recorded with
  // EXPECT and an empty box is returned in place of an out-of-range access.
  std::vector<test::Box> boxes = test::ParseBoxes(trak.data(), trak.size(), test::MovieHead);
  EXPECT_EQ(boxes.size(), 1u);
  return boxes.empty() ? test::Box{} : boxes[0];
}

TEST(TimecodeTrackTest, HeadersWidenForLongMoviesAndOffsetsPast4GiB) {
  TimecodeTrackSpec spec;
  spec.movieTimeScale = 30000;
  spec.timeScale = 30000;
  spec.frameDuration = 1001;
  spec.framesPerSecond = 30;
  spec.dropFrame = true;
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide);
    // 2^33 doesn't fit a 32-bit duration, so it forces the version 1 headers; 300300 is 300 frames
    // of 1001 units and stays in version 0.
    spec.movieDuration = spec.mediaDuration = wide ? (uint64_t(1) << 33) : 300300;
    spec.sampleOffset = wide ? (uint64_t(5) << 30) : 48;
    test::Box trak = ParsedTrack(TimecodeTrack(spec));
    ASSERT_EQ(trak.type, Type("trak"));
    test::Box* tkhd = trak.Child(Type("tkhd"));
    ASSERT_TRUE(tkhd);
    EXPECT_EQ(tkhd->head[0], wide ? 1 : 0);
    EXPECT_EQ(tkhd->head[3], 2);  // in the movie, not enabled
    // Version 1 widens the creation time, modification time and duration by 4 bytes each: 84 + 12
    // = 96.
    EXPECT_EQ(tkhd->head.size(), wide ? 96u : 84u);
    test::Box* mdhd = trak.Find({Type("mdia"), Type("mdhd")});
    ASSERT_TRUE(mdhd);
    EXPECT_EQ(mdhd->head[0], wide ? 1 : 0);
    test::Box* hdlr = trak.Find({Type("mdia"), Type("hdlr")});
    ASSERT_TRUE(hdlr);
    EXPECT_EQ(GetU32(hdlr->head.data() + 8), Type("tmcd"));
    test::Box* stbl = trak.Find({Type("mdia"), Type("minf"), Type("stbl")});
    ASSERT_TRUE(stbl);
    test::Box* chunks = stbl->Child(wide ? Type("co64") : Type("stco"));
    ASSERT_TRUE(chunks);
    // The first offset follows 4 bytes of version and flags and a 4-byte count. In 'co64' the high
    // word comes first: 5 GiB is read as 1 and 0x40000000.
    const uint64_t offset = wide ? (uint64_t(GetU32(chunks->head.data() + 8)) << 32) | GetU32(chunks->head.data() + 12)
                                 : GetU32(chunks->head.data() + 8);
    EXPECT_EQ(offset, spec.sampleOffset);
    test::Box* stsd = stbl->Child(Type("stsd"));
    ASSERT_TRUE(stsd && stsd->children.size() == 1);
    const Buf& entry = stsd->children[0].head;
    ASSERT_EQ(entry.size(), 28u);
    EXPECT_EQ(GetU32(entry.data() + 12), 1u);  // drop frame
    EXPECT_EQ(GetU32(entry.data() + 16), 30000u);
    EXPECT_EQ(GetU32(entry.data() + 20), 1001u);
    EXPECT_EQ(entry[24], 30);
  }
  // The sample is the frame number as a 32-bit big-endian word: 107894 is 0x0001A576.
  EXPECT_EQ(TimecodeSample(107894), (Buf{0x00, 0x01, 0xA5, 0x76}));
}

// A real movie box: a few ProRes frames as libavformat's muxer writes them.
Buf RealMovieBox(const test::TempDir& dir, const std::string& extra) {
  const std::string path = dir.File("real.mov");
  EXPECT_TRUE(test::Ffmpeg("-f lavfi -i testsrc2=size=64x32:rate=25 -frames:v 3 -c:v prores_ks " + extra, path));
  auto file = test::MovieFile::Load(path);
  EXPECT_TRUE(file);
  Buf moov;
  // The box is copied into memory, so the result doesn't depend on the file afterwards. If loading
  // failed, it stays empty.
  if (file) test::Serialize(*file->Moov(), moov);
  return moov;
}

TEST(AddReferencedTrackTest, TheNextIdReferencedFromTheVideoTrack) {
  test::TempDir dir;
  TimecodeTrackSpec spec;
  spec.movieTimeScale = spec.timeScale = 25;
  spec.frameDuration = 1;
  spec.framesPerSecond = 25;
  spec.movieDuration = spec.mediaDuration = 3;
  spec.sampleOffset = 40;
  // Without a 'tref', and with one that already refers to a timecode track
  // (-timecode gives the muxer's own, id 2): the new id joins that reference.
  for (const std::string& extra : {std::string(), std::string("-timecode 00:00:01:00")}) {
    SCOPED_TRACE(extra);
    MovieBox movie;
    ASSERT_EQ(MovieBox::Parse(RealMovieBox(dir, extra), &movie), 0);
    uint32_t id = 0;
    ASSERT_EQ(movie.AddReferencedTrack(TimecodeTrack(spec), FourCC("tmcd"), &id), 0);
    EXPECT_TRUE(movie.changed());
    // The video track has id 1. The added track therefore gets 2, or 3 when the muxer's timecode
    // track already holds 2.
    EXPECT_EQ(id, extra.empty() ? 2u : 3u);
    const Buf out = movie.Serialize();
    test::Box moov = test::ParseBoxes(out.data(), out.size(), test::MovieHead).at(0);
    size_t tracks = 0;
    for (const test::Box& b : moov.children) tracks += b.type == Type("trak");
    EXPECT_EQ(tracks, extra.empty() ? 2u : 3u);
    test::Box* mvhd = moov.Child(Type("mvhd"));
    ASSERT_TRUE(mvhd);
    // In a version 0 'mvhd' the next track id is the last field, 96 bytes into the payload. It has
    // to move past the new id, or a later track would be given the same one.
    EXPECT_EQ(GetU32(mvhd->head.data() + 96), id + 1);  // next track id
    // The video track refers to the added one, after what it referred to.
    test::Box& video = moov.children[1];
    ASSERT_EQ(video.type, Type("trak"));
    test::Box* tref = video.Child(Type("tref"));
    ASSERT_TRUE(tref);
    const Buf& refs = tref->head;
    // The payload of 'tref' is one inner box: 8 header bytes and 4 for each id, so 12 bytes for
    // one reference and 16 for two. A second inner box of the same type would make it longer.
    ASSERT_EQ(refs.size(), extra.empty() ? 12u : 16u);
    EXPECT_EQ(GetU32(refs.data() + 4), Type("tmcd"));
    EXPECT_EQ(GetU32(refs.data() + refs.size() - 4), id);
    // Before 'mdia', where writers put it.
    size_t trefAt = 0, mdiaAt = 0;
    for (size_t i = 0; i < video.children.size(); ++i) {
      if (video.children[i].type == Type("tref")) trefAt = i;
      if (video.children[i].type == Type("mdia")) mdiaAt = i;
    }
    // Both positions start at 0, so a missing 'mdia' fails here too.
    EXPECT_LT(trefAt, mdiaAt);
  }
}

TEST(AddReferencedTrackTest, DamagedTrackBoxesAreRefusedAndLeaveTheMovie) {
  test::TempDir dir;
  MovieBox movie;
  ASSERT_EQ(MovieBox::Parse(RealMovieBox(dir, ""), &movie), 0);
  uint32_t id = 0;
  // The first box is well formed but isn't a 'trak'; the second has the right type but a size of
  // 7, less than its own header. Both calls use the same movie, so the last check covers both
  // refusals.
  EXPECT_EQ(movie.AddReferencedTrack(Buf{0, 0, 0, 8, 'f', 'r', 'e', 'e'}, FourCC("tmcd"), &id), AVERROR_INVALIDDATA);
  EXPECT_EQ(movie.AddReferencedTrack(Buf{0, 0, 0, 7, 't', 'r', 'a', 'k'}, FourCC("tmcd"), &id), AVERROR_INVALIDDATA);
  EXPECT_FALSE(movie.changed());
}

}  // namespace
}  // namespace mh::media
