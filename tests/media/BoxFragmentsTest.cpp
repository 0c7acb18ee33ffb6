#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "media/MediaTestSupport.h"
#include "platform/media/FourCC.h"
#include "platform/media/boxes/BoxFragments.h"
#include "platform/media/boxes/BoxReader.h"

namespace mh::media {
namespace {

using test::Ffmpeg;
using test::ShellQuote;
using test::TempDir;

// A video packet as ffprobe reports it: the independent account of what the
// fragments hold.
struct Packet {
  int64_t pts = 0, dts = 0, duration = 0, pos = 0, size = 0;
  bool key = false;
};

std::vector<Packet> ProbePackets(const std::string& path) {
  std::vector<Packet> packets;
  const std::string cmd =
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,duration,pos,size,flags "
      "-of csv=p=0 " + ShellQuote(path);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return packets;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) {
    // csv order: pts, dts, duration, size, pos, flags; N/A reads as -1.
    std::vector<std::string> f;
    std::string field;
    for (const char* c = line; *c && *c != '\n'; ++c) {
      if (*c == ',') f.push_back(std::exchange(field, {}));
      else field += *c;
    }
    f.push_back(field);
    if (f.size() != 6) continue;
    auto num = [](const std::string& v) { return v == "N/A" ? -1 : std::stoll(v); };
    Packet p{num(f[0]), num(f[1]), num(f[2]), num(f[4]), num(f[3]), f[5][0] == 'K'};
    packets.push_back(p);
  }
  ::pclose(pipe);
  return packets;
}

const TrackBoxes* Video(const MovieBoxes& m) {
  for (const TrackBoxes& t : m.tracks)
    if (t.handler == FourCC("vide")) return &t;
  return nullptr;
}

struct FragmentCase {
  const char* name;
  const char* encode;
};

const FragmentCase kFragmentCases[] = {
    // libavformat's default: explicit base data offsets, a fragment per GOP.
    {"BaseOffsetsPerGop", "-c:v libx264 -bf 2 -g 5 -movflags frag_keyframe+empty_moov"},
    // Base is the moof, one frame a fragment, the delay in an edit list.
    {"BaseIsMoofPerFrame",
     "-c:v libx264 -bf 2 -g 12 -movflags frag_every_frame+empty_moov+delay_moov+default_base_moof"},
    // Size-cut fragments of an intra-only codec: several samples per run.
    {"IntraBySize", "-c:v prores_ks -movflags frag_keyframe+empty_moov -frag_size 20000"},
};

class BoxFragmentsTest : public ::testing::TestWithParam<FragmentCase> {};

TEST_P(BoxFragmentsTest, TablesAndSamplesAreWhatTheDemuxerSees) {
  TempDir dir;
  const std::string path = dir.File("f.mov");
  ASSERT_TRUE(Ffmpeg(std::string("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 23 "
                                 "-pix_fmt yuv420p -video_track_timescale 2500 ") +
                         GetParam().encode,
                     path));
  const std::vector<Packet> packets = ProbePackets(path);
  ASSERT_EQ(packets.size(), 23u);
  const auto boxes = ReadMovieBoxesAt(path);
  ASSERT_TRUE(boxes);
  EXPECT_TRUE(boxes->fragmented);
  const TrackBoxes* video = Video(*boxes);
  ASSERT_TRUE(video);
  ASSERT_EQ(video->sampleCount, 23u);
  ASSERT_EQ(video->durations.size(), 23u);
  // Decode times from 0 plus the offsets are the demuxer's presentation times
  // relative to its first decode time.
  int64_t dts = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const int64_t offset = video->compositionOffsets.empty() ? 0 : video->compositionOffsets[i];
    EXPECT_EQ(dts + offset, packets[i].pts - packets[0].dts) << i;
    dts += video->durations[i];
    const bool sync = !video->hasSyncTable ||
                      std::find(video->syncSamples.begin(), video->syncSamples.end(), i + 1) !=
                          video->syncSamples.end();
    EXPECT_EQ(sync, packets[i].key) << i;
  }
  EXPECT_EQ(int64_t(video->mediaDuration), dts);

  // Where each sample's data lies.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const ReadAt read = [fd](uint64_t offset, uint8_t* data, size_t size) -> int64_t {
    return ::pread(fd, data, size, off_t(offset));
  };
  const uint64_t size = std::filesystem::file_size(path);
  const std::vector<TrackFragments> fragments = ReadFragments(read, size, *boxes);
  ASSERT_EQ(fragments.size(), 1u);
  ASSERT_EQ(fragments[0].samples.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(int64_t(fragments[0].samples[i].offset), packets[i].pos) << i;
    EXPECT_EQ(int64_t(fragments[0].samples[i].size), packets[i].size) << i;
  }

  // Cut in the middle of the last sample's data: every sample before it stays.
  const Packet& last = packets.back();
  const std::vector<TrackFragments> cut = ReadFragments(read, uint64_t(last.pos + last.size / 2), *boxes);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].samples.size(), packets.size() - 1);
  // Cut inside the first fragment's header: nothing of the track.
  const std::vector<TrackFragments> none = ReadFragments(read, uint64_t(packets[0].pos - 1), *boxes);
  EXPECT_TRUE(none.empty() || none[0].samples.empty());
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Fragments, BoxFragmentsTest, ::testing::ValuesIn(kFragmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A hand-made fragmented movie: a movie box with 'mvex'/'trex' for video
// track 1 (default duration 10, size `size`), then per fragment a moof whose
// trun says `count` samples from decode time `start`, and an mdat of eight
// bytes.
std::vector<uint8_t> HandMade(const std::vector<std::pair<uint32_t, uint32_t>>& fragments,
                              uint32_t size) {
  std::vector<uint8_t> f;
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f.push_back(uint8_t(v >> s));
  };
  auto box = [&](const char* type, auto&& body) {
    const size_t at = f.size();
    u32(0);
    for (int i = 0; i < 4; ++i) f.push_back(uint8_t(type[i]));
    body();
    const uint32_t n = uint32_t(f.size() - at);
    for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(n >> (24 - 8 * i));
  };
  box("moov", [&] {
    box("mvhd", [&] { u32(0), u32(0), u32(0), u32(100), u32(0); for (int i = 0; i < 20; ++i) u32(0); });
    box("trak", [&] {
      box("tkhd", [&] { u32(1), u32(0), u32(0), u32(1); for (int i = 0; i < 17; ++i) u32(0); });
      box("mdia", [&] {
        box("mdhd", [&] { u32(0), u32(0), u32(0), u32(100), u32(0), u32(0); });
        box("hdlr", [&] { u32(0), u32(0), u32(FourCC("vide")), u32(0), u32(0), u32(0); });
      });
    });
    box("mvex", [&] { box("trex", [&] { u32(0), u32(1), u32(1), u32(10), u32(size), u32(0); }); });
  });
  for (const auto& fragment : fragments) {
    // Named copies: clang 14 cannot capture structured bindings in a lambda.
    const uint32_t start = fragment.first, count = fragment.second;
    const size_t moof = f.size();
    box("moof", [&] {
      box("traf", [&] {
        box("tfhd", [&] { u32(0x020000), u32(1); });
        box("tfdt", [&] { u32(0), u32(start); });
        box("trun", [&] { u32(0x1), u32(count), u32(0); });  // data offset patched below
      });
    });
    const size_t dataOffsetAt = f.size() - 4;
    const uint32_t rel = uint32_t(f.size() + 8 - moof);
    for (int i = 0; i < 4; ++i) f[dataOffsetAt + size_t(i)] = uint8_t(rel >> (24 - 8 * i));
    box("mdat", [&] { u32(0), u32(0); });
  }
  return f;
}

TEST(BoxFragments, ATimeGapBetweenFragmentsLengthensTheSampleBeforeIt) {
  // Two fragments of two samples of 4 bytes; the second's tfdt leaves a gap of 5.
  const std::vector<uint8_t> f = HandMade({{0, 2}, {25, 2}}, 4);
  const auto boxes = ReadMovieBoxes(f.data(), f.size());
  ASSERT_TRUE(boxes);
  const TrackBoxes* video = Video(*boxes);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->durations, (std::vector<uint32_t>{10, 15, 10, 10}));
  EXPECT_EQ(video->mediaDuration, 45u);
}

TEST(BoxFragments, ARunClaimingMoreSamplesThanTheFileHoldsEndsAtTheFile) {
  // Four billion samples of 1 KiB claimed by a file of a few hundred bytes:
  // none fits, and the walk over the claim stops at the first (found by the
  // fuzzer, where it took minutes).
  const std::vector<uint8_t> f = HandMade({{0, 0xFFFFFFFFu}}, 1024);
  const auto boxes = ReadMovieBoxes(f.data(), f.size());
  ASSERT_TRUE(boxes);
  const TrackBoxes* video = Video(*boxes);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->sampleCount, 0u);
}

}  // namespace
}  // namespace mh::media
