#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "media/MediaTestSupport.h"
#include "platform/media/CodecTable.h"
#include "platform/media/FourCC.h"
#include "platform/media/boxes/BoxReader.h"
#include "platform/media/write/AudioCopy.h"

namespace mh::media {
namespace {

using test::Ffmpeg;
using test::FfprobeStream;
using test::TempDir;

// One audio packet, placed in samples of movie time.
struct Packet {
  int64_t at = 0;
  int64_t length = 0;
  std::vector<uint8_t> data;
};

// An audio stream as libavformat reads it on its own (edit lists applied),
// the reference every copy is held against.
struct AudioStream {
  AVCodecID codec = AV_CODEC_ID_NONE;
  int rate = 0;
  int channels = 0;
  int blockAlign = 0;  // PCM only
  AVRational timeBase{0, 1};
  size_t streams = 0;  // streams in the file
  std::vector<Packet> packets;
};

bool IsAdts(const AVPacket& p) {
  return p.size > 9 && p.data[0] == 0xFF && (p.data[1] & 0xF6) == 0xF0;
}

// Reads every packet of the `ordinal`-th audio stream of `path`. Movie time 0
// is where the frame reader puts it: for QuickTime-family files the
// timestamps as they are; otherwise the display time of the first video
// frame found by scanning its packets; without video, the audio stream's
// start as libavformat gives it (after any encoder delay its header declares).
std::optional<AudioStream> ReadAudio(const std::string& path, int ordinal) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  FormatContextPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return std::nullopt;
  int audio = -1, video = -1, seen = 0;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVMediaType type = fmt->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_AUDIO && seen++ == ordinal) audio = int(i);
    if (type == AVMEDIA_TYPE_VIDEO && video < 0) video = int(i);
  }
  if (audio < 0) return std::nullopt;
  const AVStream* st = fmt->streams[audio];
  AudioStream out;
  out.codec = st->codecpar->codec_id;
  out.rate = st->codecpar->sample_rate;
  out.channels = st->codecpar->ch_layout.nb_channels;
  out.timeBase = st->time_base;
  out.streams = fmt->nb_streams;
  if (std::string_view(avcodec_get_name(out.codec)).starts_with("pcm_"))
    out.blockAlign = av_get_exact_bits_per_sample(out.codec) / 8 * out.channels;
  const bool quickTime = std::string_view(fmt->iformat->name).find("mov") != std::string_view::npos;

  struct Raw {
    int64_t pts, duration;
    std::vector<uint8_t> data;
  };
  std::vector<Raw> raws;
  int64_t firstVideo = AV_NOPTS_VALUE;
  PacketPtr pkt(av_packet_alloc());
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == video && pkt->pts != AV_NOPTS_VALUE &&
        (firstVideo == AV_NOPTS_VALUE || pkt->pts < firstVideo))
      firstVideo = pkt->pts;
    if (pkt->stream_index == audio) {
      // An ADTS header is framing, not audio: QuickTime keeps it in the 'esds'.
      const int skip = IsAdts(*pkt) ? ((pkt->data[1] & 1) ? 7 : 9) : 0;
      raws.push_back({pkt->pts, pkt->duration, {pkt->data + skip, pkt->data + pkt->size}});
    }
    av_packet_unref(pkt.get());
  }
  if (raws.empty()) return std::nullopt;
  int64_t origin = 0;
  if (!quickTime && video >= 0)
    origin = av_rescale_q(firstVideo, fmt->streams[video]->time_base, st->time_base);
  else if (!quickTime)
    origin = st->start_time != AV_NOPTS_VALUE ? st->start_time : raws.front().pts;
  const AVRational samples{1, out.rate};
  for (const Raw& r : raws) {
    Packet p;
    p.at = av_rescale_q_rnd(r.pts - origin, st->time_base, samples, AV_ROUND_NEAR_INF);
    p.length = out.blockAlign
                   ? int64_t(r.data.size()) / out.blockAlign
                   : av_rescale_q_rnd(r.duration, st->time_base, samples, AV_ROUND_NEAR_INF);
    p.data = r.data;
    out.packets.push_back(std::move(p));
  }
  return out;
}

struct Range {
  const char* name;
  MediaTime start, end;
};

int64_t FloorSamples(MediaTime t, int rate) { return t.value * rate / t.scale; }
int64_t CeilSamples(MediaTime t, int rate) { return (t.value * rate + t.scale - 1) / t.scale; }

// Checks the copy at `dest` of `range` of the audio stream `source`, as
// libavformat, ffprobe and the box reader see the copy.
void ExpectCopy(const AudioStream& source, const Range& range, const std::string& dest,
                const AudioCopyResult& result, uint32_t fourcc) {
  SCOPED_TRACE(range.name);
  const std::optional<AudioStream> copy = ReadAudio(dest, 0);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->streams, 1u);
  EXPECT_EQ(copy->codec, source.codec);
  EXPECT_EQ(copy->rate, source.rate);
  EXPECT_EQ(copy->channels, source.channels);
  ASSERT_EQ(copy->timeBase.num, 1);
  ASSERT_EQ(copy->timeBase.den, source.rate);
  ASSERT_FALSE(copy->packets.empty());

  const int64_t first = FloorSamples(range.start, source.rate);
  const int64_t end = CeilSamples(range.end, source.rate);
  const Packet& head = copy->packets.front();
  const Packet& tail = copy->packets.back();
  if (source.blockAlign) {
    // Exactly the samples of [first, end), the first one at its own time.
    std::vector<uint8_t> expected;
    int64_t expectedStart = -1;
    for (const Packet& p : source.packets) {
      const int64_t from = std::max(p.at, first), to = std::min(p.at + p.length, end);
      if (to <= from) continue;
      if (expectedStart < 0) expectedStart = from - first;
      expected.insert(expected.end(), p.data.begin() + (from - p.at) * source.blockAlign,
                      p.data.begin() + (to - p.at) * source.blockAlign);
    }
    std::vector<uint8_t> copied;
    for (const Packet& p : copy->packets) copied.insert(copied.end(), p.data.begin(), p.data.end());
    EXPECT_EQ(head.at, expectedStart);
    EXPECT_EQ(copied.size(), expected.size());
    EXPECT_TRUE(copied == expected) << "the copied samples differ from the source's";
  } else {
    // Whole packets, from the one that overlaps the start to the last one
    // that begins before the end; for a codec that overlaps each packet with
    // the one before, that one too, so the first samples decode right.
    std::vector<const Packet*> expected;
    size_t primed = 0;
    for (size_t i = 0; i < source.packets.size(); ++i) {
      const Packet& p = source.packets[i];
      if (p.at >= end || p.at + p.length <= first) continue;
      if (expected.empty()) {
        primed = std::min<size_t>(i, size_t(AudioPrimingPackets(source.codec)));
        for (size_t k = i - primed; k < i; ++k) expected.push_back(&source.packets[k]);
      }
      expected.push_back(&p);
    }
    ASSERT_EQ(copy->packets.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_TRUE(copy->packets[i].data == expected[i]->data) << "packet " << i;
    const Packet& firstInRange = copy->packets[primed];
    EXPECT_EQ(firstInRange.at, expected[primed]->at - first)
        << "the source's audio at the start is at 0";
    if (primed) {
      const Packet& lastPriming = copy->packets[primed - 1];
      EXPECT_LE(lastPriming.at + lastPriming.length, 0) << "the priming is before the start";
    }
    if (expected[primed] != &source.packets.front()) {
      EXPECT_LE(firstInRange.at, 0);
      EXPECT_GT(firstInRange.at + firstInRange.length, 0);
    }
    EXPECT_LT(tail.at, end - first);
    if (expected.back() != &source.packets.back()) {
      EXPECT_GE(tail.at + tail.length, end - first) << "the copy stops short of the end";
    }
  }

  // None of these sources has a gap: each sample starts where the one before
  // ended, however the source's clock rounded its timestamps.
  int64_t next = head.at;
  for (const Packet& p : copy->packets) {
    EXPECT_EQ(p.at, next) << "a gap or overlap in the written timing";
    next = p.at + p.length;
  }

  EXPECT_EQ(result.format, fourcc);
  EXPECT_EQ(result.timeScale, source.rate);
  EXPECT_EQ(result.duration, tail.at + tail.length);

  // The time scales and the edit list as written.
  const std::optional<MovieBoxes> boxes = ReadMovieBoxesAt(dest);
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->movieTimeScale, uint32_t(source.rate));
  ASSERT_EQ(boxes->tracks.size(), 1u);
  const TrackBoxes& track = boxes->tracks.front();
  EXPECT_EQ(track.handler, FourCC("soun"));
  EXPECT_EQ(track.mediaTimeScale, uint32_t(source.rate));
  int64_t presented = 0;
  for (const EditEntry& e : track.edits) presented += e.segmentDuration;
  EXPECT_EQ(presented, result.duration);
  if (head.at < 0) {
    ASSERT_EQ(track.edits.size(), 1u);
    EXPECT_EQ(track.edits[0].mediaTime, -head.at) << "the part before the start is hidden";
  }

  // An independent reader agrees.
  auto probe = FfprobeStream(dest, "a:0", "codec_name,sample_rate,time_base,start_pts,duration_ts");
  ASSERT_FALSE(probe.empty());
  EXPECT_EQ(probe["codec_name"], avcodec_get_name(source.codec));
  EXPECT_EQ(probe["sample_rate"], std::to_string(result.timeScale));
  EXPECT_EQ(probe["time_base"], "1/" + std::to_string(result.timeScale));
  EXPECT_EQ(std::stoll(probe["start_pts"]) + std::stoll(probe["duration_ts"]), result.duration);
}

struct SourceCase {
  const char* name;
  const char* file;
  const char* make;  // ffmpeg arguments before the output
  int ordinal;       // which audio stream is the one to copy
  uint32_t fourcc;
};

#define VIDEO "-f lavfi -i testsrc2=size=64x48:rate=25:duration=2 "
#define TONE(rate) "-f lavfi -i sine=frequency=440:sample_rate=" #rate ":duration=2 "

const SourceCase kSources[] = {
    {"MovPcmS16Stereo", "a.mov", VIDEO TONE(44100) "-c:v mjpeg -c:a pcm_s16le -ac 2", 0,
     FourCC("lpcm")},
    {"MovPcmS24BigEndian", "a.mov", VIDEO TONE(48000) "-c:v mjpeg -c:a pcm_s24be", 0,
     FourCC("lpcm")},
    {"MovAac", "a.mov", VIDEO TONE(44100) "-c:v mjpeg -c:a aac", 0, FourCC("aac ")},
    {"Mp4Aac", "a.mp4", VIDEO TONE(48000) "-c:v mjpeg -c:a aac -ac 2", 0, FourCC("aac ")},
    {"M4aAacAudioOnly", "a.m4a", TONE(44100) "-c:a aac", 0, FourCC("aac ")},
    {"MovAlac", "a.mov", VIDEO TONE(48000) "-c:v mjpeg -c:a alac", 0, FourCC("alac")},
    {"MovAc3", "a.mov", VIDEO TONE(48000) "-c:v mjpeg -c:a ac3", 0, FourCC("ac-3")},
    {"MovMp3", "a.mov", VIDEO TONE(44100) "-c:v mjpeg -c:a libmp3lame", 0, FourCC(".mp3")},
    // The audio track's edit list starts it half a second into the movie.
    {"MovAudioStartsLater", "a.mov",
     VIDEO "-itsoffset 0.5 " TONE(48000) "-c:v mjpeg -c:a pcm_s16le", 0, FourCC("lpcm")},
    // The first audio track is disabled: the second one is the movie's audio.
    {"MovFirstAudioDisabled", "a.mov",
     VIDEO TONE(48000) TONE(22050) "-map 0 -map 1 -map 2 -c:v mjpeg -c:a pcm_s16le "
                                   "-disposition:a:0 0 -disposition:a:1 default",
     1, FourCC("lpcm")},
    // MPEG streams start their clocks anywhere; the movie starts with the video.
    {"TsAac", "a.ts", VIDEO TONE(44100) "-c:v mpeg2video -c:a aac -output_ts_offset 10", 0,
     FourCC("aac ")},
    {"TsAc3", "a.ts", VIDEO TONE(48000) "-c:v mpeg2video -c:a ac3", 0, FourCC("ac-3")},
    {"PsMp2", "a.mpg", VIDEO TONE(48000) "-c:v mpeg2video -c:a mp2 -f mpeg", 0, FourCC(".mp2")},
    {"TsVideoStartsLater", "a.ts",
     "-itsoffset 0.5 " VIDEO TONE(48000) "-map 0:v -map 1:a -c:v mpeg2video -c:a mp2 "
                                        "-output_ts_offset 10",
     0, FourCC(".mp2")},
    {"TsAudioOnly", "a.ts", TONE(48000) "-c:a mp2 -output_ts_offset 10", 0, FourCC(".mp2")},
    {"AdtsElementaryStream", "a.aac", TONE(44100) "-c:a aac", 0, FourCC("aac ")},
    // The encoder delay the stream's header declares is before the start.
    {"Mp3ElementaryStream", "a.mp3", TONE(44100) "-c:a libmp3lame", 0, FourCC(".mp3")},
};

const Range kRanges[] = {
    {"Whole", {0, 1}, {10, 1}},
    // Between samples at both ends, at every rate used here.
    {"Middle", {3337, 10000}, {12347, 10000}},
    {"OddSamples", {12345, 44100}, {54321, 44100}},
};

class AudioCopySources : public ::testing::TestWithParam<SourceCase> {};

TEST_P(AudioCopySources, CopiesTheRangeAndCutsTheCopyAgain) {
  const SourceCase& c = GetParam();
  TempDir dir;
  const std::string source = dir.File(c.file);
  ASSERT_TRUE(Ffmpeg(c.make, source));
  const std::optional<AudioStream> reference = ReadAudio(source, c.ordinal);
  ASSERT_TRUE(reference);

  int n = 0;
  for (const Range& range : kRanges) {
    const std::string dest = dir.File("copy" + std::to_string(n++) + ".mov");
    AudioCopyResult result;
    ASSERT_EQ(CopyAudio(source, range.start, range.end, dest, &result), 0) << range.name;
    ExpectCopy(*reference, range, dest, result, c.fourcc);

    // At close the copy is cut to the video's length from its own file: the
    // same rules hold with the copy as the source, its hidden start kept.
    const std::optional<AudioStream> copied = ReadAudio(dest, 0);
    ASSERT_TRUE(copied);
    const Range shorter{"Shorter", {0, 1}, {7, 10}};
    const std::string cut = dir.File("cut" + std::to_string(n) + ".mov");
    AudioCopyResult cutResult;
    ASSERT_EQ(CopyAudio(dest, shorter.start, shorter.end, cut, &cutResult), 0) << range.name;
    ExpectCopy(*copied, shorter, cut, cutResult, c.fourcc);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, AudioCopySources, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures: a negative status, and nothing at the destination that was not
// there before.
struct FailureCase {
  const char* name;
  const char* file;  // source file name; nullptr: none made
  const char* make;  // ffmpeg arguments; nullptr: the file holds text
  MediaTime start, end;
  const char* dest;  // relative to the folder; "exists" is made before
  int status;
};

const MediaTime k0{0, 1}, k1{1, 1};

const FailureCase kFailures[] = {
    {"NoAudio", "v.mov", VIDEO "-c:v mjpeg", k0, k1, "o.mov", AVERROR_STREAM_NOT_FOUND},
    {"OpusIsMp4Only", "o.mp4", TONE(48000) "-c:a libopus", k0, k1, "o.mov", AVERROR(ENOTSUP)},
    {"FlacIsMp4Only", "f.mkv", TONE(48000) "-c:a flac", k0, k1, "o.mov", AVERROR(ENOTSUP)},
    {"VorbisHasNoQuickTimeCode", "v.mkv", TONE(48000) "-c:a libvorbis", k0, k1, "o.mov",
     AVERROR(ENOTSUP)},
    {"EmptyRange", "a.mov", TONE(48000) "-c:a pcm_s16le", {1, 2}, {1, 2}, "o.mov",
     AVERROR(EINVAL)},
    {"EmptyRangeInOtherScales", "a.mov", TONE(48000) "-c:a aac", {1, 2}, {300, 600}, "o.mov",
     AVERROR(EINVAL)},
    {"ReversedRange", "a.mov", TONE(48000) "-c:a aac", k1, {1, 2}, "o.mov", AVERROR(EINVAL)},
    {"NoTimeScale", "a.mov", TONE(48000) "-c:a aac", {0, 0}, k1, "o.mov", AVERROR(EINVAL)},
    {"RangeAfterTheAudio", "a.mov", TONE(48000) "-c:a aac", {5, 1}, {6, 1}, "o.mov",
     AVERROR(ENODATA)},
    {"PcmRangeAfterTheAudio", "a.mov", TONE(48000) "-c:a pcm_s16le", {2, 1}, {3, 1}, "o.mov",
     AVERROR(ENODATA)},
    {"MissingSource", nullptr, nullptr, k0, k1, "o.mov", AVERROR(ENOENT)},
    {"SourceIsNotAMovie", "t.mov", nullptr, k0, k1, "o.mov", AVERROR_INVALIDDATA},
    {"MissingFolder", "a.mov", TONE(48000) "-c:a aac", k0, k1, "none/o.mov", AVERROR(ENOENT)},
    {"FolderIsAFile", "a.mov", TONE(48000) "-c:a aac", k0, k1, "a.mov/o.mov", AVERROR(ENOTDIR)},
    {"DestinationExists", "a.mov", TONE(48000) "-c:a aac", k0, k1, "exists", AVERROR(EEXIST)},
};

class AudioCopyFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AudioCopyFailures, LeaveNothingBehind) {
  const FailureCase& c = GetParam();
  TempDir dir;
  const std::string source = dir.File(c.file ? c.file : "missing.mov");
  if (c.file && c.make) {
    ASSERT_TRUE(Ffmpeg(c.make, source));
  }
  if (c.file && !c.make) std::ofstream(source) << "not a movie\n";
  const std::string dest = dir.File(c.dest);
  const std::string before = "kept as it was\n";
  if (std::string_view(c.dest) == "exists") std::ofstream(dest) << before;

  AudioCopyResult result;
  EXPECT_EQ(CopyAudio(source, c.start, c.end, dest, &result), c.status);
  if (std::string_view(c.dest) == "exists") {
    std::ifstream in(dest);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), before) << "an existing file is never touched";
  } else {
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioCopyFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A write that fails (here: past the file size limit, EFBIG) removes the
// partial file. The limit applies to the child process the check runs in.
TEST(AudioCopyWriteFailure, RemovesThePartialFile) {
  TempDir dir;
  const std::string source = dir.File("a.mov");
  ASSERT_TRUE(Ffmpeg(TONE(48000) "-c:a pcm_s16le -ac 2", source));
  const std::string dest = dir.File("o.mov");
  auto copyUnderLimit = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const int status = CopyAudio(source, MediaTime{0, 1}, MediaTime{2, 1}, dest, nullptr);
    std::_Exit(status == AVERROR(EFBIG) && !std::filesystem::exists(dest) ? 0 : 1);
  };
  EXPECT_EXIT(copyUnderLimit(), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(dest));
}

}  // namespace
}  // namespace mh::media
