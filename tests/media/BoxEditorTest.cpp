/*
 * Exercises the movie box editor on two levels: whole edits of real files made with ffmpeg, and
 * the in-memory box functions on boxes assembled byte by byte. The file tests copy one shared
 * ProRes movie, run open, set extension, add tracks and commit, then compare the result with the
 * original and the donor through libavformat, the project's own box reader and small box readers
 * defined here. Those local readers share no parsing code with the editor, so a mistake there
 * cannot hide itself. Crash, size-limit and damage cases then check that an interrupted or refused
 * edit still leaves a readable movie. The later tests build boxes from nested helpers and check
 * exact output bytes, table entries and status codes.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

extern "C" {
#include <libavutil/adler32.h>
}

#include "media/MediaTestSupport.h"
#include "platform/media/FourCC.h"
#include "platform/media/boxes/BoxEditor.h"
#include "platform/media/boxes/BoxReader.h"
#include "platform/media/read/InputFile.h"

namespace mh::media {
namespace {

using test::Ffmpeg;
using test::TempDir;
using Buf = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Reading files and boxes, independently of the code under test.

Buf ReadAll(const std::string& path) {
  // A path that cannot be opened gives an empty buffer, because the stream iterator is at its end
  // straight away.
  std::ifstream in(path, std::ios::binary);
  return Buf(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const Buf& bytes) {
  // Truncating first matters when the new content is shorter than the file, as in the crash test:
  // without it the old tail would stay on disk behind the shortened state.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Buf ReadRange(const std::string& path, uint64_t offset, uint64_t size) {
  // All or nothing: a single pread must fill the whole buffer. A range that runs past the end of
  // the file comes back empty, not as a buffer whose tail is silently zero.
  Buf b(size);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, b.data(), b.size(), off_t(offset));
  ::close(fd);
  if (got != ssize_t(size)) return {};
  return b;
}

// Box fields are big-endian. Nothing here checks bounds, so the caller must know that four bytes
// exist at `o`.
uint32_t U32(const Buf& b, uint64_t o) {
  return (uint32_t(b[o]) << 24) | (uint32_t(b[o + 1]) << 16) | (uint32_t(b[o + 2]) << 8) | b[o + 3];
}
uint64_t U64(const Buf& b, uint64_t o) { return (uint64_t(U32(b, o)) << 32) | U32(b, o + 4); }
// Overwrites four bytes in place, most significant first, so the buffer keeps its length and later
// offsets stay valid: 0x10000 is written as 0, 1, 0, 0.
void Set32(Buf& b, uint64_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = uint8_t(v >> (24 - 8 * i));
}

uint32_t Type(const char* s) {
  // Each character passes through uint8_t first, since a negative char would otherwise spread sign
  // bits over the rest of the word. The result equals what U32 reads from a box's type field.
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// A box found in a buffer or a file: where its header starts, how long the
// header is, its whole size.
struct Found {
  uint32_t type = 0;
  // `offset` counts from the start of the buffer or file. `header` is 8, or 16 when the box
  // carries a 64-bit size, and `size` includes the header, so end() is where the next box starts.
  uint64_t offset = 0, header = 0, size = 0;
  uint64_t payload() const { return offset + header; }
  uint64_t end() const { return offset + size; }
};

// The boxes in bytes [begin, end) of `b`.
std::vector<Found> Children(const Buf& b, uint64_t begin, uint64_t end) {
  std::vector<Found> out;
  // Walks box by box and needs at least a plain 8-byte header to go on. Damage does not raise an
  // error: the walk stops and returns the boxes found before it.
  for (uint64_t o = begin; o + 8 <= end;) {
    Found f{U32(b, o + 4), o, 8, U32(b, o)};
    // A size field of 1 means that the real size is the 64-bit number after the type, which makes
    // the header 16 bytes long.
    if (f.size == 1) f = {f.type, o, 16, U64(b, o + 8)};
    // A size of 0 means that the box runs to the end of its surroundings.
    if (f.size == 0) f.size = end - o;
    // A size smaller than the header would keep the walk from advancing properly. Comparing with
    // `end - o` instead of adding `o + f.size` keeps a huge 64-bit size from wrapping around.
    if (f.size < f.header || f.size > end - o) break;
    out.push_back(f);
    o += f.size;
  }
  return out;
}
// Treats the whole payload as boxes, so it fits plain containers such as 'moov' or 'stbl'. A box
// with fields ahead of its children, such as 'stsd', would be misread.
std::vector<Found> Children(const Buf& b, const Found& in) {
  return Children(b, in.payload(), in.end());
}

// The `index`-th child of type `type` in `in`.
std::optional<Found> Child(const Buf& b, const Found& in, const char* type, int index = 0) {
  // The counter goes down only on a type match, because && stops early. With index 1 the first
  // 'trak' is passed over and the second returned, whatever boxes lie between them.
  for (const Found& f : Children(b, in))
    if (f.type == Type(type) && index-- == 0) return f;
  return std::nullopt;
}

// Follows a path of box types from the top of `b`; "trak" may be "trak1" for
// the second track box and so on.
std::optional<Found> Find(const Buf& b, std::initializer_list<const char*> path) {
  // Starts from an imaginary box with no header that spans the buffer, so the top-level boxes are
  // looked up by the same Child call as the nested ones.
  Found at{0, 0, 0, b.size()};
  for (const char* p : path) {
    char type[5] = {};
    std::memcpy(type, p, 4);
    // For a four-letter name p[4] is the terminating zero and the index is 0. "trak1" has '1'
    // there, giving index 1, the second track. One digit is all that is read.
    const int index = p[4] ? p[4] - '0' : 0;
    std::optional<Found> next = Child(b, at, type, index);
    if (!next) return std::nullopt;
    at = *next;
  }
  return at;
}

// The top-level boxes of a file, from their headers alone (files may be
// sparse and large).
std::vector<Found> TopLevel(const std::string& path) {
  std::vector<Found> out;
  const uint64_t size = std::filesystem::file_size(path);
  for (uint64_t o = 0; o + 8 <= size;) {
    // Sixteen bytes cover both header forms. Near the end of the file fewer remain, and asking for
    // more than that would make ReadRange return nothing.
    const Buf h = ReadRange(path, o, std::min<uint64_t>(16, size - o));
    Found f{U32(h, 4), o, 8, U32(h, 0)};
    if (f.size == 1) f = {f.type, o, 16, U64(h, 8)};
    if (f.size == 0) f.size = size - o;
    // Unlike Children, this does not compare the size with what is left, so a box that claims to
    // run past the end of the file is still listed.
    if (f.size < f.header) break;
    out.push_back(f);
    o += f.size;
  }
  return out;
}

// File order decides. After a commit the old movie box is typed 'free', so the first 'moov' found
// is the new one.
std::optional<Found> FirstTop(const std::string& path, const char* type) {
  for (const Found& f : TopLevel(path))
    if (f.type == Type(type)) return f;
  return std::nullopt;
}

// The first movie box of a file, alone in a buffer.
Buf MovieBoxOf(const std::string& path) {
  // Box positions in the returned buffer count from the movie box itself, so paths into it begin
  // with "moov". The chunk offsets stored inside still count from the start of the file. Without a
  // movie box the buffer is empty.
  std::optional<Found> moov = FirstTop(path, "moov");
  return moov ? ReadRange(path, moov->offset, moov->size) : Buf{};
}

// ---------------------------------------------------------------------------
// What libavformat and libavcodec see in a file.

struct Packet {
  int64_t pts = 0, dts = 0, duration = 0;
  int flags = 0, size = 0;
  // Adler-32 of the packet's bytes. The defaulted comparison covers this and the other fields, so
  // two packets are equal only when timing, flags, size and checksum all agree.
  uint32_t sum = 0;
  bool operator==(const Packet&) const = default;
};

// What one stream looked like: its packets as read, and what came of decoding them. `present`
// stays false when the file has no such stream, and the other fields then keep their defaults.
struct StreamView {
  bool present = false;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int timeBaseNum = 0, timeBaseDen = 0;
  std::vector<Packet> packets;
  // All the packets' bytes one after the other, and their whole length in
  // time: the same sound however it is cut into packets (PCM is read a chunk
  // at a time, so its packets follow the chunks).
  uint32_t allSum = 1;
  int64_t bytes = 0, duration = 0;
  int decodedFrames = 0;  // frames the decoder gave for all the packets
  bool decodeError = false;
};

// The same packets; for PCM, the same samples from the same time.
bool SameAudio(const StreamView& a, const StreamView& b) {
  // Two streams without packets do not count as the same, so a file that failed to read cannot
  // pass for a match.
  if (a.codec != b.codec || a.packets.empty() || b.packets.empty()) return false;
  if (a.codec != AV_CODEC_ID_PCM_S16LE) return a.packets == b.packets;
  // Equal length and running checksum stand for the same sample bytes in the same order. Equal
  // duration and first timestamp place them at the same time.
  return a.allSum == b.allSum && a.bytes == b.bytes && a.duration == b.duration &&
         a.packets.front().pts == b.packets.front().pts;
}

struct Probe {
  // Set only after the stream information was found, so it also tells a file that opens but cannot
  // be analysed from a good one.
  bool opened = false;
  unsigned streams = 0, chapters = 0;
  StreamView video, audio;
};

void Decode(const AVStream* st, const std::vector<PacketPtr>& packets, StreamView* v) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  CodecContextPtr dec(avcodec_alloc_context3(codec));
  // The pointer checks come first, so the later calls run only with a decoder and a context. A
  // codec that libavcodec cannot decode ends up as decodeError with no frames.
  if (!codec || !dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0 ||
      avcodec_open2(dec.get(), codec, nullptr) < 0) {
    v->decodeError = true;
    return;
  }
  FramePtr frame(av_frame_alloc());
  // One packet may yield no frame or several, so this takes frames until the decoder has none to
  // give. Emptying it after each packet leaves it ready to accept the next one.
  auto drain = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) == 0) ++v->decodedFrames;
  };
  for (const PacketPtr& p : packets) {
    if (avcodec_send_packet(dec.get(), p.get()) < 0) v->decodeError = true;
    drain();
  }
  // A null packet switches the decoder to draining, which releases the frames it still holds back.
  // Without it the frame counts would come out short for codecs with delay. No further packet can
  // be sent afterwards.
  avcodec_send_packet(dec.get(), nullptr);
  drain();
}

Probe ProbeFile(const std::string& path) {
  QuietFFmpegLog();
  Probe probe;
  AVFormatContext* raw = nullptr;
  // On failure avformat_open_input frees the context itself, so the pointer is handed to its owner
  // only after success.
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return probe;
  FormatContextPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return probe;
  probe.opened = true;
  probe.streams = fmt->nb_streams;
  probe.chapters = fmt->nb_chapters;
  // A missing stream gives a negative index. Packet indices are not negative, so no packet is then
  // counted for it.
  const int vi = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int ai = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  std::vector<PacketPtr> kept[2];
  PacketPtr pkt(av_packet_alloc());
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    // 0 is the chosen video stream and 1 the chosen sound stream. Packets of other streams, such
    // as chapter text, get -1 and are skipped.
    const int which = pkt->stream_index == vi ? 0 : pkt->stream_index == ai ? 1 : -1;
    if (which >= 0) {
      StreamView& v = which == 0 ? probe.video : probe.audio;
      // The packet's own checksum starts afresh at 1, Adler-32's initial value, while allSum below
      // continues from the previous packet. That is why allSum does not depend on where the
      // packets are cut.
      v.packets.push_back({pkt->pts, pkt->dts, pkt->duration, pkt->flags, pkt->size,
                           uint32_t(av_adler32_update(1, pkt->data, size_t(pkt->size)))});
      v.allSum = uint32_t(av_adler32_update(v.allSum, pkt->data, size_t(pkt->size)));
      v.bytes += pkt->size;
      v.duration += pkt->duration;
      // The clone holds its own reference to the data, which lets decoding wait until the whole
      // file has been read, although `pkt` is emptied and reused on the next turn.
      kept[which].emplace_back(av_packet_clone(pkt.get()));
    }
    // Runs for skipped packets too, since av_read_frame hands over a new reference each time and
    // the old one must be released first.
    av_packet_unref(pkt.get());
  }
  for (int which = 0; which < 2; ++which) {
    const int index = which == 0 ? vi : ai;
    if (index < 0) continue;
    StreamView& v = which == 0 ? probe.video : probe.audio;
    const AVStream* st = fmt->streams[index];
    v.present = true;
    v.codec = st->codecpar->codec_id;
    v.timeBaseNum = st->time_base.num;
    v.timeBaseDen = st->time_base.den;
    Decode(st, kept[which], &v);
  }
  return probe;
}

// ---------------------------------------------------------------------------
// Movies made once for the whole program.

constexpr int kVideoFrames = 20;
// The payload of the extension that the tests add: one byte, which the project's box reader must
// give back as significantBits.
const uint8_t kSgbt[1] = {10};

// Holds the video that the file tests copy. The function-local static is built on the first Get(),
// so ffmpeg encodes it once however many tests use it. Tests must work on copies, because the
// shared file also serves as the untouched original in comparisons.
class Movies {
 public:
  static Movies& Get() {
    static Movies movies;
    return movies;
  }
  // ProRes with the 'fiel' and 'colr' extensions the muxer writes.
  const std::string& video() const { return video_; }
  bool ok() const { return ok_; }
  TempDir& dir() { return dir_; }

 private:
  Movies() {
    video_ = dir_.File("video.mov");
    // The constructor has no way to fail a test, so the result is kept in ok_ and each user
    // asserts it. At 25 frames a second the 20 frames last 0.8 s.
    ok_ = Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v " +
                     std::to_string(kVideoFrames) +
                     " -c:v prores_ks -color_primaries bt709 -color_trc bt709 -colorspace bt709",
                 video_);
  }
  TempDir dir_;
  std::string video_;
  bool ok_ = false;
};

std::string AudioArgs(int rate, double seconds) {
  // Only the input half of the command: callers append the encoder and any muxer options. The sine
  // source makes a predictable sound of exactly the rate and length asked for.
  return "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
         ":duration=" + std::to_string(seconds) + " -vn";
}

// Opens, adds the 'sgbt' box and the donor's tracks, commits.
int EditFile(const std::string& target, const std::string& donor) {
  std::unique_ptr<MovieBoxEditor> editor;
  int status = MovieBoxEditor::Open(target, &editor);
  // Each step runs only while the status is 0, so the first failure is returned as it is and
  // Commit is not reached. A refused donor therefore leaves the target file unwritten.
  if (status == 0) status = editor->SetVideoSampleExtension(FourCC("sgbt"), kSgbt);
  if (status == 0) status = editor->AddTracksFrom(donor);
  if (status == 0) status = editor->Commit();
  return status;
}

class BoxEditorFileTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory with a fresh copy of the video as target. donor_ is
  // just a path here; each test that needs a donor encodes one to suit.
  void SetUp() override {
    ASSERT_TRUE(Movies::Get().ok());
    target_ = dir_.File("target.mov");
    std::filesystem::copy_file(Movies::Get().video(), target_);
    donor_ = dir_.File("donor.mov");
  }
  TempDir dir_;
  std::string target_, donor_;
};

// ---------------------------------------------------------------------------
// The whole edit on real movies, one donor codec per case.

struct DonorCase {
  // GoogleTest finds this by argument lookup and prints the case's name in failure messages
  // instead of the raw bytes of the struct.
  friend void PrintTo(const DonorCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  const char* encode;
  // Sample rate of the generated sound. The chunk check also uses it as the number of time units
  // in a second.
  int rate;
  double seconds;  // against the video's 0.8 s: some longer, some shorter
  AVCodecID codec;
};

// The lengths lie on both sides of the video's 0.8 s, so the expected movie duration comes from
// the donor in some cases (1.0, 1.3 and 1.6 s) and from the video in others (0.5 and 0.6 s).
const DonorCase kDonors[] = {
    {"Aac", "-c:a aac", 48000, 1.3, AV_CODEC_ID_AAC},
    {"Pcm", "-c:a pcm_s16le", 44100, 0.5, AV_CODEC_ID_PCM_S16LE},
    {"Alac", "-c:a alac", 32000, 1.0, AV_CODEC_ID_ALAC},
    {"Ac3", "-c:a ac3", 48000, 0.6, AV_CODEC_ID_AC3},
    {"Mp3", "-c:a libmp3lame", 44100, 1.6, AV_CODEC_ID_MP3},
};

uint32_t U32At(const Buf& b, uint64_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The added sound track (the second) of `moov` is stored in chunks of at most
// half a second, each starting where the one before ended (the samples did
// not move), so `seconds` of it make more than one when longer than that.
void ExpectSoundInHalfSecondChunks(const Buf& moov, int rate, double seconds) {
  const auto stbl = Find(moov, {"moov", "trak1", "mdia", "minf", "stbl"});
  ASSERT_TRUE(stbl);
  const auto stts = Find(moov, {"moov", "trak1", "mdia", "minf", "stbl", "stts"});
  const auto stsz = Find(moov, {"moov", "trak1", "mdia", "minf", "stbl", "stsz"});
  const auto stsc = Find(moov, {"moov", "trak1", "mdia", "minf", "stbl", "stsc"});
  auto stco = Find(moov, {"moov", "trak1", "mdia", "minf", "stbl", "stco"});
  // Without an 'stco' the track must have a 'co64', whose entries take 8 bytes instead of 4. This
  // flag selects the stride and the read width below.
  const bool wide = !stco;
  if (wide) stco = Find(moov, {"moov", "trak1", "mdia", "minf", "stbl", "co64"});
  ASSERT_TRUE(stts && stsz && stsc && stco);
  // Per sample: duration and size.
  std::vector<uint32_t> durations, sizes;
  // Expands the run-length table into one duration per sample. Entries are 8 bytes, a count and
  // then a duration: a run of (3, 1024) appends 1024 three times.
  for (uint32_t i = 0, n = U32At(moov, stts->payload() + 4); i < n; ++i)
    durations.insert(durations.end(), U32At(moov, stts->payload() + 8 + 8 * i),
                     U32At(moov, stts->payload() + 12 + 8 * i));
  // A nonzero fixed size applies to all samples and no size table follows. Only when it is zero
  // are the sizes read one by one, from 12 bytes into the payload.
  const uint32_t fixed = U32At(moov, stsz->payload() + 4), count = U32At(moov, stsz->payload() + 8);
  for (uint32_t i = 0; i < count; ++i)
    sizes.push_back(fixed ? fixed : U32At(moov, stsz->payload() + 12 + 4 * i));
  // Both tables must describe the same number of samples, since the loop below uses one index for
  // the two.
  ASSERT_EQ(durations.size(), sizes.size());
  const uint32_t chunks = U32At(moov, stco->payload() + 4);
  const uint32_t runs = U32At(moov, stsc->payload() + 4);
  size_t sample = 0;
  uint64_t expectedOffset = 0;
  // `c` counts from 0 while the table numbers chunks from 1, hence the comparison with c + 1. With
  // runs starting at chunks 1 and 3, c = 2 is chunk 3 and moves on to the second run. `run` only
  // goes forward, so the table is walked once.
  for (uint32_t c = 0, run = 0; c < chunks; ++c) {
    while (run + 1 < runs && U32At(moov, stsc->payload() + 8 + 12 * (run + 1)) <= c + 1) ++run;
    // Each 'stsc' entry has three words: first chunk, samples per chunk and description index.
    // Offset 12 is the second word of the first entry.
    const uint32_t inChunk = U32At(moov, stsc->payload() + 12 + 12 * run);
    const uint64_t at = stco->payload() + 8 + (wide ? 8 : 4) * uint64_t(c);
    const uint64_t offset =
        wide ? uint64_t(U32At(moov, at)) << 32 | U32At(moov, at + 4) : U32At(moov, at);
    if (c > 0) {
      EXPECT_EQ(offset, expectedOffset) << "chunk " << c << " moved its samples";
    }
    uint64_t time = 0, bytes = 0;
    // The bound on `sample` keeps a table that promises too many samples from reading past the
    // vectors. A mismatch then shows up in the count check after the loop.
    for (uint32_t k = 0; k < inChunk && sample < sizes.size(); ++k, ++sample) {
      time += durations[sample];
      bytes += sizes[sample];
    }
    // Doubling the time avoids dividing the rate: at 48000, a chunk of 24000 units gives 48000 and
    // still passes. A lone sample may exceed half a second, because a chunk cannot hold less than
    // one.
    EXPECT_TRUE(time * 2 <= uint64_t(rate) || inChunk == 1)
        << "chunk " << c << " holds " << time << " of " << rate << " a second";
    expectedOffset = offset + bytes;
  }
  // The chunks together must hand out each sample of the size table, so none was lost in the
  // regrouping.
  EXPECT_EQ(sample, sizes.size());
  // The margin above 0.5 leaves room for codecs that pad the sound by part of a frame. The lower
  // bound rounds down: 1.3 s asks for at least 2 chunks, 1.6 s for at least 3.
  if (seconds > 0.55) {
    EXPECT_GE(chunks, uint32_t(seconds * 2)) << "one chunk for all the sound";
  }
}

class BoxEditorDonorTest : public BoxEditorFileTest,
                           public ::testing::WithParamInterface<DonorCase> {};

// Records the video, the donor and the target's bytes before the edit, then looks at the result
// three ways: through libavformat and the decoders, through the project's box reader, and byte by
// byte against the old file.
TEST_P(BoxEditorDonorTest, AddsTheDonorsTrackAndTheExtensionAndKeepsTheVideo) {
  const DonorCase& c = GetParam();
  ASSERT_TRUE(Ffmpeg(AudioArgs(c.rate, c.seconds) + " " + c.encode, donor_));
  const Buf before = ReadAll(target_);
  // Taken before the edit, because the old movie box cannot be found by its type afterwards.
  const Found oldMoov = *FirstTop(target_, "moov");
  const Probe video = ProbeFile(target_);
  const Probe donor = ProbeFile(donor_);
  ASSERT_TRUE(video.video.present && donor.audio.present);
  ASSERT_EQ(donor.audio.codec, c.codec);

  ASSERT_EQ(EditFile(target_, donor_), 0);

  const Probe edited = ProbeFile(target_);
  ASSERT_TRUE(edited.opened);
  EXPECT_EQ(edited.streams, 2u);
  EXPECT_EQ(edited.video.codec, video.video.codec);
  EXPECT_EQ(edited.audio.codec, c.codec);
  EXPECT_EQ(edited.audio.timeBaseDen, donor.audio.timeBaseDen);
  // Video packets must match exactly, timestamps included, while sound goes through SameAudio,
  // since regrouping into chunks may cut PCM packets differently.
  EXPECT_TRUE(edited.video.packets == video.video.packets);
  EXPECT_TRUE(SameAudio(edited.audio, donor.audio));
  EXPECT_EQ(edited.video.decodedFrames, kVideoFrames);
  EXPECT_FALSE(edited.video.decodeError);
  ExpectSoundInHalfSecondChunks(MovieBoxOf(target_), c.rate, c.seconds);
  EXPECT_EQ(edited.audio.decodedFrames, donor.audio.decodedFrames);
  EXPECT_GT(edited.audio.decodedFrames, 0);
  EXPECT_FALSE(edited.audio.decodeError);

  // Our own reader: the extension, the muxer's extensions, the ids, the duration.
  const std::optional<MovieBoxes> original = ReadMovieBoxesAt(Movies::Get().video());
  const std::optional<MovieBoxes> donorBoxes = ReadMovieBoxesAt(donor_);
  const std::optional<MovieBoxes> boxes = ReadMovieBoxesAt(target_);
  ASSERT_TRUE(original && donorBoxes && boxes);
  ASSERT_EQ(boxes->tracks.size(), 2u);
  const TrackBoxes& v = boxes->tracks[0];
  const TrackBoxes& a = boxes->tracks[1];
  const TrackBoxes& ov = original->tracks[0];
  EXPECT_EQ(v.handler, FourCC("vide"));
  EXPECT_EQ(a.handler, FourCC("soun"));
  EXPECT_EQ(v.significantBits, kSgbt[0]);
  ASSERT_TRUE(ov.hasFiel && ov.hasColor);
  EXPECT_TRUE(v.hasFiel);
  EXPECT_EQ(v.fielCount, ov.fielCount);
  EXPECT_TRUE(v.hasColor);
  EXPECT_EQ(v.colorPrimaries, ov.colorPrimaries);
  EXPECT_EQ(v.colorMatrix, ov.colorMatrix);
  EXPECT_NE(v.trackId, a.trackId);
  EXPECT_EQ(a.mediaTimeScale, donorBoxes->tracks[0].mediaTimeScale);
  EXPECT_EQ(a.durations, donorBoxes->tracks[0].durations);
  EXPECT_EQ(boxes->movieTimeScale, original->movieTimeScale);
  // Converts the donor's duration to the target's time scale, rounded to the nearest unit by
  // adding half the divisor first. For example, 1301 units at 1000 a second become (1301 * 600 +
  // 500) / 1000 = 781 at 600 a second.
  const uint64_t donorDuration =
      (donorBoxes->movieDuration * boxes->movieTimeScale + donorBoxes->movieTimeScale / 2) /
      donorBoxes->movieTimeScale;
  EXPECT_EQ(boxes->movieDuration, std::max(original->movieDuration, donorDuration));

  // The movie header's next track id is past both tracks.
  const Buf moov = MovieBoxOf(target_);
  const std::optional<Found> mvhd = Find(moov, {"moov", "mvhd"});
  ASSERT_TRUE(mvhd);
  // A version 1 header stores two times and the duration as 64-bit numbers, 4 bytes more each,
  // which moves the next track id from 96 to 108.
  const uint64_t nextId = moov[mvhd->payload()] == 1 ? U32(moov, mvhd->payload() + 108)
                                                     : U32(moov, mvhd->payload() + 96);
  EXPECT_GT(nextId, std::max(v.trackId, a.trackId));

  // The old bytes are all still there but the old movie box's type, now 'free'.
  const Buf after = ReadAll(target_);
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(U32(after, oldMoov.offset + 4), FourCC("free"));
  // Cuts the new file back to its old length and undoes the single changed word. Equality then
  // proves that the edit otherwise only appended.
  Buf restored(after.begin(), after.begin() + ptrdiff_t(before.size()));
  Set32(restored, oldMoov.offset + 4, FourCC("moov"));
  EXPECT_TRUE(restored == before);
  int movies = 0;
  // Exactly one live movie box may remain, or readers could disagree about which one counts.
  for (const Found& f : TopLevel(target_)) movies += f.type == FourCC("moov");
  EXPECT_EQ(movies, 1);
}

INSTANTIATE_TEST_SUITE_P(Codecs, BoxEditorDonorTest, ::testing::ValuesIn(kDonors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoxEditorFileTest, DonorChaptersAndMetadataAreNotTaken) {
  const std::string chapters = dir_.File("chapters.txt");
  std::ofstream(chapters) << ";FFMETADATA1\ntitle=donor\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\n"
                             "END=500\ntitle=one\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\n"
                             "END=1000\ntitle=two\n";
  // Maps the sound from the first input and the chapters and title from the text file, so the
  // donor carries both things that must not come along.
  ASSERT_TRUE(Ffmpeg(AudioArgs(48000, 1.0) + " -f ffmetadata -i " + test::ShellQuote(chapters) +
                         " -map 0 -map_metadata 1 -map_chapters 1 -c:a aac",
                     donor_));
  const Probe donor = ProbeFile(donor_);
  ASSERT_EQ(donor.chapters, 2u);  // the donor really has a chapter track
  const std::optional<MovieBoxes> donorBoxes = ReadMovieBoxesAt(donor_);
  ASSERT_TRUE(donorBoxes);
  // Guards the premise: if the muxer had written no extra track for the chapters, the checks after
  // the edit would pass without testing anything.
  ASSERT_GT(donorBoxes->tracks.size(), 1u);

  ASSERT_EQ(EditFile(target_, donor_), 0);

  const Probe edited = ProbeFile(target_);
  EXPECT_EQ(edited.streams, 2u);
  EXPECT_EQ(edited.chapters, 0u);
  EXPECT_TRUE(SameAudio(edited.audio, donor.audio));
  const std::optional<MovieBoxes> boxes = ReadMovieBoxesAt(target_);
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->tracks.size(), 2u);
  EXPECT_EQ(boxes->tracks[1].handler, FourCC("soun"));
  const Buf moov = MovieBoxOf(target_);
  ASSERT_TRUE(Find(moov, {"moov", "trak1"}));
  EXPECT_FALSE(Find(moov, {"moov", "trak1", "tref"}));  // its chapter reference is gone
  // The donor's metadata ('udta' with the title) stays behind; ours stays.
  const std::optional<Found> udta = Find(moov, {"moov", "udta"});
  const Buf original = MovieBoxOf(Movies::Get().video());
  const std::optional<Found> originalUdta = Find(original, {"moov", "udta"});
  // Both must exist before their bytes are compared, or the test would say nothing about whose
  // metadata was kept.
  ASSERT_TRUE(udta && originalUdta);
  EXPECT_TRUE(Buf(moov.begin() + ptrdiff_t(udta->offset), moov.begin() + ptrdiff_t(udta->end())) ==
              Buf(original.begin() + ptrdiff_t(originalUdta->offset),
                  original.begin() + ptrdiff_t(originalUdta->end())));
}

TEST_F(BoxEditorFileTest, AMovieBoxBeforeTheMediaIsRetiredWhereItIs) {
  // Both movies with the movie box first, as a faststart writer leaves them.
  const std::string target = dir_.File("first.mov");
  ASSERT_TRUE(Ffmpeg("-i " + test::ShellQuote(target_) + " -c copy -movflags +faststart", target));
  ASSERT_TRUE(Ffmpeg(AudioArgs(48000, 1.0) + " -c:a aac -movflags +faststart", donor_));
  const std::vector<Found> top = TopLevel(target);
  // The position found here is used again as an index after the edit. That works because the boxes
  // already in the file stay where they are and new ones follow them.
  const auto moov = std::find_if(top.begin(), top.end(),
                                 [](const Found& f) { return f.type == FourCC("moov"); });
  ASSERT_NE(moov, top.end());
  ASSERT_NE(moov + 1, top.end());  // media data follows it
  const Probe video = ProbeFile(target);
  const Probe donor = ProbeFile(donor_);

  ASSERT_EQ(EditFile(target, donor_), 0);

  const std::vector<Found> after = TopLevel(target);
  ASSERT_GT(after.size(), top.size());
  EXPECT_EQ(after[size_t(moov - top.begin())].type, FourCC("free"));
  // The new movie box goes behind everything else even though the old one stood in front of the
  // media. Putting it in front would shift the media and with it the video's chunk offsets.
  EXPECT_EQ(after.back().type, FourCC("moov"));
  const Probe edited = ProbeFile(target);
  EXPECT_EQ(edited.streams, 2u);
  EXPECT_TRUE(edited.video.packets == video.video.packets);
  EXPECT_TRUE(SameAudio(edited.audio, donor.audio));
  const std::optional<MovieBoxes> boxes = ReadMovieBoxesAt(target);
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->tracks.at(0).significantBits, kSgbt[0]);
}

TEST_F(BoxEditorFileTest, MediaPast4GiBMovesIntoA64BitChunkTable) {
  ASSERT_TRUE(Ffmpeg(AudioArgs(48000, 1.0) + " -c:a pcm_s16le", donor_));
  // A sparse 'free' box with a 64-bit size puts the end of the file past 4 GiB.
  const uint64_t gap = (uint64_t(1) << 32) + 4096;
  const uint64_t size = std::filesystem::file_size(target_);
  {
    // A size field of 1 announces a 64-bit size, which the loop below appends, highest byte first.
    // The header is 16 bytes in all.
    Buf header = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
    for (int i = 7; i >= 0; --i) header.push_back(uint8_t(gap >> (8 * i)));
    std::ofstream out(target_, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
  }
  // Extends the file without writing the bytes between. The box's size includes its header, so it
  // ends exactly at the new end of the file and the next box can start there.
  std::filesystem::resize_file(target_, size + gap);
  const Probe donor = ProbeFile(donor_);

  ASSERT_EQ(EditFile(target_, donor_), 0);

  const Buf moov = MovieBoxOf(target_);
  const std::optional<Found> co64 = Find(moov, {"moov", "trak1", "mdia", "minf", "stbl", "co64"});
  ASSERT_TRUE(co64);
  EXPECT_FALSE(Find(moov, {"moov", "trak1", "mdia", "minf", "stbl", "stco"}));
  ASSERT_GT(U32(moov, co64->payload() + 4), 0u);
  // The first chunk lies strictly beyond the old end, because the appended media begins with a box
  // header of its own.
  EXPECT_GT(U64(moov, co64->payload() + 8), size + gap);
  EXPECT_TRUE(Find(moov, {"moov", "trak", "mdia", "minf", "stbl", "stco"}));  // the video's stays
  const Probe edited = ProbeFile(target_);
  EXPECT_EQ(edited.streams, 2u);
  EXPECT_TRUE(SameAudio(edited.audio, donor.audio));
  EXPECT_EQ(edited.video.decodedFrames, kVideoFrames);
}

// ---------------------------------------------------------------------------
// Crash safety: every state a crash can leave reads as one of the two movies.

struct CutCase {
  // One state in which a crash may leave the file, described by how much of the appended part
  // arrived and whether the old movie box was already retired.
  friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  double appended;  // fraction of the appended bytes on disk
  bool marked;      // the old movie box already says 'free'
  bool newMovie;    // which movie the state reads as
};

// The order of the list is the order of a commit: media, then movie box, then the mark. Only the
// last state reads as the new movie, so the change of one type word is what switches over.
const CutCase kCuts[] = {
    {"NothingAppended", 0.0, false, false},
    {"MediaHalfAppended", 0.3, false, false},
    {"MovieHalfAppended", 0.97, false, false},
    {"AllAppendedNotMarked", 1.0, false, false},
    {"Marked", 1.0, true, true},
};

class BoxEditorCrashTest : public BoxEditorFileTest,
                           public ::testing::WithParamInterface<CutCase> {};

// Runs a complete edit and then takes parts of it back, instead of interrupting a real commit.
// This gives exact states without any timing.
TEST_P(BoxEditorCrashTest, ReadsAsTheOldOrTheNewMovie) {
  const CutCase& c = GetParam();
  ASSERT_TRUE(Ffmpeg(AudioArgs(48000, 1.0) + " -c:a pcm_s16le", donor_));
  const Buf before = ReadAll(target_);
  const Found oldMoov = *FirstTop(target_, "moov");
  const Probe old = ProbeFile(target_);
  ASSERT_EQ(EditFile(target_, donor_), 0);
  Buf state = ReadAll(target_);
  // The old bytes stay whole and only the appended part is shortened: with 1000 bytes appended and
  // a fraction of 0.3, 300 of them remain. A cut movie box at the end must not keep the old one
  // from being read.
  state.resize(before.size() + size_t(double(state.size() - before.size()) * c.appended));
  if (!c.marked) Set32(state, oldMoov.offset + 4, FourCC("moov"));
  WriteAll(target_, state);

  const Probe probe = ProbeFile(target_);
  ASSERT_TRUE(probe.opened);
  EXPECT_EQ(probe.streams, c.newMovie ? 2u : 1u);
  EXPECT_TRUE(probe.video.packets == old.video.packets);
  const std::optional<MovieBoxes> boxes = ReadMovieBoxesAt(target_);
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->tracks.size(), c.newMovie ? 2u : 1u);
  // The old movie has no such extension, and the reader then reports 0.
  EXPECT_EQ(boxes->tracks[0].significantBits, c.newMovie ? kSgbt[0] : 0);
}

INSTANTIATE_TEST_SUITE_P(States, BoxEditorCrashTest, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoxEditorFileTest, AFileWithAnUnmarkedNewMovieCanBeEditedAgain) {
  // What a crash between the flush and the mark leaves: two whole movie
  // boxes, the old one first. The next edit must retire both.
  ASSERT_TRUE(Ffmpeg(AudioArgs(48000, 1.0) + " -c:a aac", donor_));
  const Found oldMoov = *FirstTop(target_, "moov");
  ASSERT_EQ(EditFile(target_, donor_), 0);
  Buf state = ReadAll(target_);
  // Undoes the mark alone. The appended media and the second movie box stay complete.
  Set32(state, oldMoov.offset + 4, FourCC("moov"));
  WriteAll(target_, state);

  ASSERT_EQ(EditFile(target_, donor_), 0);
  int movies = 0;
  for (const Found& f : TopLevel(target_)) movies += f.type == FourCC("moov");
  EXPECT_EQ(movies, 1);
  const Probe probe = ProbeFile(target_);
  // Two streams, not three: the second edit starts from the first movie box in the file. Had it
  // built on the unmarked one, the sound added earlier would be there as well.
  EXPECT_EQ(probe.streams, 2u);
  EXPECT_TRUE(SameAudio(probe.audio, ProbeFile(donor_).audio));
}

// A commit whose writes stop at a file size limit: the child process that
// commits gets EFBIG (SIGXFSZ ignored), the file must stay the old movie.
struct LimitCase {
  // How far a commit may write before the system refuses. The limit is measured from the target's
  // old end, or from the finished file when `past` is negative.
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  int64_t past;  // bytes allowed past the old end; -1: all but the last 4 of the movie box
};

const LimitCase kLimits[] = {
    {"NothingMayBeAppended", 0},
    {"InTheMediaData", 100},
    {"InTheMovieBox", -1},
};

class BoxEditorLimitTest : public BoxEditorFileTest,
                           public ::testing::WithParamInterface<LimitCase> {};

TEST_P(BoxEditorLimitTest, AFailedCommitLeavesTheOldMovie) {
  ASSERT_TRUE(Ffmpeg(AudioArgs(48000, 1.0) + " -c:a pcm_s16le", donor_));
  const Buf before = ReadAll(target_);
  const std::string probeCopy = dir_.File("whole.mov");
  std::filesystem::copy_file(target_, probeCopy);
  // A full edit of a copy tells how large the finished file is, which is needed to place a limit
  // just before its end.
  ASSERT_EQ(EditFile(probeCopy, donor_), 0);
  const uint64_t whole = std::filesystem::file_size(probeCopy);
  const int64_t past = GetParam().past;
  const uint64_t limit = past >= 0 ? before.size() + uint64_t(past) : whole - 4;
  // If the limit were not below the final size, the commit would simply succeed and the case would
  // test nothing.
  ASSERT_LT(limit, whole);

  // File size limits belong to a process, so the commit runs in a child and the test program
  // itself can go on writing files.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Both the soft and the hard limit are set. With SIGXFSZ ignored, a write beyond the limit
    // fails with EFBIG instead of ending the process.
    const rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(3);
    // The result travels back as an exit code. _exit skips static destructors and exit handlers,
    // which belong to the parent: the shared Movies object must not be torn down from here.
    const int status = EditFile(target_, donor_);
    ::_exit(status == AVERROR(EFBIG) ? 0 : status == 0 ? 1 : 2);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1: the commit succeeded, 2: another status";

  // Equality includes the length, so bytes appended before the failure must be gone too.
  EXPECT_TRUE(ReadAll(target_) == before);
  // Nothing is left behind that would stop the next edit.
  ASSERT_EQ(EditFile(target_, donor_), 0);
  EXPECT_EQ(ProbeFile(target_).streams, 2u);
}

INSTANTIATE_TEST_SUITE_P(Limits, BoxEditorLimitTest, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoxEditorFileTest, NothingIsWrittenWithoutAChangeOrWhenTheFileChanged) {
  const Buf before = ReadAll(target_);
  std::unique_ptr<MovieBoxEditor> editor;
  ASSERT_EQ(MovieBoxEditor::Open(target_, &editor), 0);
  // With no change pending, Commit reports success and leaves the file byte for byte as it was.
  EXPECT_EQ(editor->Commit(), 0);
  EXPECT_TRUE(ReadAll(target_) == before);

  // Appended by someone else after Open: the end is no longer ours to write.
  ASSERT_EQ(editor->SetVideoSampleExtension(FourCC("sgbt"), kSgbt), 0);
  Buf grown = before;
  // The added bytes form a valid empty 'free' box, so the file is still well formed. What must
  // stop the commit is that the file has changed since it was opened, not that it is damaged.
  grown.insert(grown.end(), {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
  WriteAll(target_, grown);
  EXPECT_EQ(editor->Commit(), AVERROR(ESTALE));
  // The other writer's bytes must survive the refusal.
  EXPECT_TRUE(ReadAll(target_) == grown);
}

TEST_F(BoxEditorFileTest, ASecondCommitAfterTheSameValueWritesNothing) {
  std::unique_ptr<MovieBoxEditor> editor;
  ASSERT_EQ(MovieBoxEditor::Open(target_, &editor), 0);
  ASSERT_EQ(editor->SetVideoSampleExtension(FourCC("sgbt"), kSgbt), 0);
  ASSERT_EQ(editor->Commit(), 0);
  const Buf once = ReadAll(target_);
  // The first commit brought the editor's own picture of the movie up to date, so the same value
  // counts as no change. Otherwise each repeated commit would append another movie box.
  ASSERT_EQ(editor->SetVideoSampleExtension(FourCC("sgbt"), kSgbt), 0);
  ASSERT_EQ(editor->Commit(), 0);
  EXPECT_TRUE(ReadAll(target_) == once);
  const std::optional<MovieBoxes> boxes = ReadMovieBoxesAt(target_);
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->tracks[0].significantBits, kSgbt[0]);
}

TEST_F(BoxEditorFileTest, PathsThatAreNotRegularFilesAreRefused) {
  std::unique_ptr<MovieBoxEditor> editor;
  EXPECT_EQ(MovieBoxEditor::Open(dir_.File("missing.mov"), &editor), AVERROR(ENOENT));
  EXPECT_EQ(MovieBoxEditor::Open(dir_.File(""), &editor), AVERROR(EISDIR));
  const std::string fifo = dir_.File("fifo");
  // Opening a FIFO for reading normally blocks until a writer appears. None does here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(MovieBoxEditor::Open(fifo, &editor), AVERROR(ENODEV));
  // The same editor variable now receives a usable editor, so the donor paths below are judged on
  // their own and not because of the target.
  ASSERT_EQ(MovieBoxEditor::Open(target_, &editor), 0);
  EXPECT_EQ(editor->AddTracksFrom(fifo), AVERROR(ENODEV));  // and does not hang
  EXPECT_EQ(editor->AddTracksFrom(dir_.File("missing.mov")), AVERROR(ENOENT));
}

// ---------------------------------------------------------------------------
// Damaged files fail cleanly and are left as they were.

enum class Stage { kOpen, kSetExtension, kAddTracks };

// One kind of damage: which file it hits, how the bytes are changed, and which call must report it
// with which status. Calls before that stage must succeed.
struct DamageCase {
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  bool donor;  // which file is damaged
  std::function<void(Buf&)> damage;
  Stage fails;
  int status;
};

// The offset of the box at `path` in the file bytes `b`.
uint64_t At(const Buf& b, std::initializer_list<const char*> path) {
  const std::optional<Found> f = Find(b, path);
  // A missing box is recorded as a failure but does not stop the test, since a function returning
  // a value cannot use a fatal assertion. Offset 0 then stands in so that the damage step can
  // finish.
  EXPECT_TRUE(f);
  return f ? f->offset : 0;
}

// Expands to several elements of the path list, not to one string, so it can be followed by the
// name of a table. It is undefined again right after the cases.
#define STBL "moov", "trak", "mdia", "minf", "stbl"

// At() gives the start of a box, so a field lies 8 bytes of header further on than its payload
// offset. In 'stsd' and 'stco', +12 is the entry count (8 header, 4 version and flags) and +16 the
// first entry. In 'mvhd', +20 is the time scale, and in 'hdlr', +16 is the handler type.
const DamageCase kDamage[] = {
    {"TruncatedMovie", false, [](Buf& b) { b.resize(b.size() - 10); }, Stage::kOpen,
     AVERROR_INVALIDDATA},
    {"MovieSizeZero", false, [](Buf& b) { Set32(b, At(b, {"moov"}), 0); }, Stage::kOpen,
     AVERROR_PATCHWELCOME},
    {"MovieSizeOne", false, [](Buf& b) { Set32(b, At(b, {"moov"}), 1); }, Stage::kOpen,
     AVERROR_INVALIDDATA},
    {"MovieSizeFour", false, [](Buf& b) { Set32(b, At(b, {"moov"}), 4); }, Stage::kOpen,
     AVERROR_INVALIDDATA},
    {"MovieSizeHuge", false, [](Buf& b) { Set32(b, At(b, {"moov"}), 0xFFFFFFF0); }, Stage::kOpen,
     AVERROR_INVALIDDATA},
    {"MediaSizeHuge", false, [](Buf& b) { Set32(b, At(b, {"mdat"}), 0x7FFFFFF0); }, Stage::kOpen,
     AVERROR_INVALIDDATA},
    {"NoMovieBox", false, [](Buf& b) { Set32(b, At(b, {"moov"}) + 4, FourCC("moox")); },
     Stage::kOpen, AVERROR_INVALIDDATA},
    {"MovieHeaderPastItsBox", false,
     [](Buf& b) { Set32(b, At(b, {"moov", "mvhd"}), 0x10000); }, Stage::kOpen,
     AVERROR_INVALIDDATA},
    {"MovieHeaderShort", false,
     [](Buf& b) {
       // mvhd says 20 bytes; the rest of it becomes a box of its own
       const uint64_t at = At(b, {"moov", "mvhd"});
       // Read before the next line overwrites it. A 108-byte header is split into boxes of 20 and
       // 88 bytes, so the sizes inside 'moov' still add up and only the short header is wrong.
       const uint32_t size = U32(b, at);
       Set32(b, at, 20);
       Set32(b, at + 20, size - 20);
     },
     Stage::kOpen, AVERROR_INVALIDDATA},
    {"MovieTimeScaleZero", false, [](Buf& b) { Set32(b, At(b, {"moov", "mvhd"}) + 20, 0); },
     Stage::kOpen, AVERROR_INVALIDDATA},
    {"MovieHeaderVersion2", false,
     [](Buf& b) { b[At(b, {"moov", "mvhd"}) + 8] = 2; }, Stage::kOpen, AVERROR_INVALIDDATA},
    {"NoSampleDescription", false, [](Buf& b) { Set32(b, At(b, {STBL, "stsd"}) + 12, 0); },
     Stage::kSetExtension, AVERROR_INVALIDDATA},
    {"SampleDescriptionPastItsBox", false,
     [](Buf& b) { Set32(b, At(b, {STBL, "stsd"}) + 16, 0x7FFFFFFF); }, Stage::kSetExtension,
     AVERROR_INVALIDDATA},
    {"SampleDescriptionShort", false, [](Buf& b) { Set32(b, At(b, {STBL, "stsd"}) + 16, 20); },
     Stage::kSetExtension, AVERROR_INVALIDDATA},
    {"NoVideoHandler", false,
     [](Buf& b) { Set32(b, At(b, {"moov", "trak", "mdia", "hdlr"}) + 16, FourCC("xxxx")); },
     Stage::kSetExtension, AVERROR_STREAM_NOT_FOUND},
    {"TrackIdsRunOut", false,
     [](Buf& b) { Set32(b, At(b, {"moov", "mvhd"}) + 8 + 96, 0xFFFFFFFE); }, Stage::kAddTracks,
     AVERROR(EOVERFLOW)},
    {"DonorWithoutMovie", true, [](Buf& b) { Set32(b, At(b, {"moov"}) + 4, FourCC("moox")); },
     Stage::kAddTracks, AVERROR_INVALIDDATA},
    {"DonorMediaPastTheEnd", true, [](Buf& b) { Set32(b, At(b, {"mdat"}), 0x7FFFFFF0); },
     Stage::kAddTracks, AVERROR_INVALIDDATA},
    {"DonorChunkCountPastItsBox", true,
     [](Buf& b) { Set32(b, At(b, {STBL, "stco"}) + 12, 0x40000000); }, Stage::kAddTracks,
     AVERROR_INVALIDDATA},
    {"DonorChunkOutsideTheMedia", true,
     [](Buf& b) { Set32(b, At(b, {STBL, "stco"}) + 16, 0x7FFFFFF0); }, Stage::kAddTracks,
     AVERROR_INVALIDDATA},
    {"DonorEditCountPastItsBox", true,
     [](Buf& b) { Set32(b, At(b, {"moov", "trak", "edts", "elst"}) + 12, 0xFFFFFFFF); },
     Stage::kAddTracks, AVERROR_INVALIDDATA},
    {"DonorTrackHeaderShort", true,
     [](Buf& b) { Set32(b, At(b, {"moov", "trak", "tkhd"}), 24); }, Stage::kAddTracks,
     AVERROR_INVALIDDATA},
    {"DonorExternalMedia", true,
     [](Buf& b) { Set32(b, At(b, {"moov", "trak", "mdia", "minf", "dinf"}) + 8 + 8 + 8 + 8, 0); },
     Stage::kAddTracks, AVERROR_PATCHWELCOME},
};

#undef STBL

class BoxEditorDamageTest : public BoxEditorFileTest,
                            public ::testing::WithParamInterface<DamageCase> {};

// Damages one of the two files, then makes the calls in order until the one that must fail.
// Whatever came before the failure must still be usable.
TEST_P(BoxEditorDamageTest, FailsCleanlyAndWritesNothing) {
  const DamageCase& c = GetParam();
  ASSERT_TRUE(Ffmpeg(AudioArgs(48000, 0.5) + " -c:a pcm_s16le", donor_));
  const std::string& damaged = c.donor ? donor_ : target_;
  Buf bytes = ReadAll(damaged);
  c.damage(bytes);
  WriteAll(damaged, bytes);
  // Read after the damage, because the damaged target is the state that must not change.
  const Buf target = ReadAll(target_);

  std::unique_ptr<MovieBoxEditor> editor;
  int status = MovieBoxEditor::Open(target_, &editor);
  // A file that cannot be opened gives no editor, so there is nothing more to call.
  if (c.fails == Stage::kOpen) {
    EXPECT_EQ(status, c.status);
    return;
  }
  ASSERT_EQ(status, 0);
  status = editor->SetVideoSampleExtension(FourCC("sgbt"), kSgbt);
  if (c.fails == Stage::kSetExtension) {
    EXPECT_EQ(status, c.status);
    // After a refused change nothing is pending, so the commit succeeds without writing.
    EXPECT_EQ(editor->Commit(), 0);
    EXPECT_TRUE(ReadAll(target_) == target);
    return;
  }
  ASSERT_EQ(status, 0);
  EXPECT_EQ(editor->AddTracksFrom(donor_), c.status);
  // The failed add changed nothing: the commit writes the extension alone.
  ASSERT_EQ(editor->Commit(), 0);
  const std::optional<MovieBoxes> boxes = ReadMovieBoxesAt(target_);
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->tracks.size(), 1u);
  EXPECT_EQ(boxes->tracks[0].significantBits, kSgbt[0]);
}

INSTANTIATE_TEST_SUITE_P(Damage, BoxEditorDamageTest, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The pure layer on boxes built by hand.

void Be32(Buf& b, uint64_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void Be64(Buf& b, uint64_t v) {
  Be32(b, v >> 32);
  Be32(b, v & 0xFFFFFFFF);
}

// Wraps the joined parts in an 8-byte header, so nested calls give nested boxes with correct
// sizes. Box("sgbt", {Buf{10}}) yields nine bytes: 0, 0, 0, 9, the four letters and 10. Only the
// 32-bit size form is produced.
Buf Box(const char* type, std::initializer_list<Buf> parts) {
  Buf payload;
  for (const Buf& p : parts) payload.insert(payload.end(), p.begin(), p.end());
  Buf b;
  Be32(b, payload.size() + 8);
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Buf Zeros(size_t n) { return Buf(n, 0); }

// A version 0 movie header: scale at payload offset 12, duration at 16, zeros up to 96 and then
// the next track id. The payload is 100 bytes. MovieHeader and NextTrackId read the same offsets.
Buf Mvhd(uint32_t scale, uint32_t duration, uint32_t next) {
  Buf b = Zeros(4 + 8);  // version 0, flags, times
  Be32(b, scale);
  Be32(b, duration);
  b.resize(96);
  Be32(b, next);
  return Box("mvhd", {b});
}

// A version 0 track header: the id at payload offset 12, a reserved word, then the duration at 20.
// The remaining fields are zero up to the full 84 bytes.
Buf Tkhd(uint32_t id, uint32_t duration) {
  Buf b = Zeros(12);
  Be32(b, id);
  Be32(b, 0);
  Be32(b, duration);
  b.resize(84);
  return Box("tkhd", {b});
}

// One entry of an edit list. The duration is in movie time and the start in media time; a start of
// -1 means an empty edit, which shows nothing for that long.
struct Edit {
  uint32_t duration;
  int32_t mediaTime;
};

Buf Elst(std::initializer_list<Edit> edits) {
  Buf b = Zeros(4);
  Be32(b, edits.size());
  for (const Edit& e : edits) {
    Be32(b, e.duration);
    Be32(b, uint32_t(e.mediaTime));
    // The playback rate as a 16.16 fixed-point number: 0x10000 is 1.0, normal speed.
    Be32(b, 0x10000);
  }
  return Box("edts", {Box("elst", {b})});
}

Buf Offsets(const char* type, std::initializer_list<uint64_t> offsets) {
  Buf b = Zeros(4);
  Be32(b, offsets.size());
  // The type name alone chooses the entry width: 8 bytes for 'co64', 4 otherwise.
  for (uint64_t o : offsets) std::strcmp(type, "co64") == 0 ? Be64(b, o) : Be32(b, o);
  return Box(type, {b});
}

// The handler type stands 8 bytes into the payload, after version, flags and 'mhlr'. It decides
// whether a track counts as video, sound or text.
Buf Hdlr(const char* subtype) {
  Buf b = Zeros(4);
  b.insert(b.end(), {'m', 'h', 'l', 'r'});
  b.insert(b.end(), subtype, subtype + 4);
  b.resize(25);
  return Box("hdlr", {b});
}

// A reference box is a bare list of track ids with no version or count, so its size alone tells
// how many there are.
Buf Ids(const char* type, std::initializer_list<uint32_t> ids) {
  Buf b;
  for (uint32_t id : ids) Be32(b, id);
  return Box(type, {b});
}

// A video sample description whose extensions are `extensions`.
Buf VideoStsd(const Buf& extensions) {
  // A sample entry starts with 6 reserved bytes and the data reference index 1. The fixed video
  // fields run to 78 bytes and stay zero here, and the extension boxes follow directly after.
  Buf entry = Zeros(6);
  entry.insert(entry.end(), {0, 1});
  entry.resize(78);
  entry.insert(entry.end(), extensions.begin(), extensions.end());
  Buf b = Zeros(4);
  Be32(b, 1);
  Buf e = Box("apch", {entry});
  b.insert(b.end(), e.begin(), e.end());
  return Box("stsd", {b});
}

// `head` holds the boxes ahead of 'mdia', normally the track header, an edit list and references.
// The media box has only what these tests need, a handler and the sample table, with no media
// header.
Buf Trak(std::initializer_list<Buf> head, const char* handler, const Buf& stbl) {
  Buf b;
  for (const Buf& h : head) b.insert(b.end(), h.begin(), h.end());
  const Buf mdia = Box("mdia", {Hdlr(handler), Box("minf", {Box("stbl", {stbl})})});
  return Box("trak", {b, mdia});
}

Buf Moov(std::initializer_list<Buf> parts) { return Box("moov", parts); }

// Reads a movie box built here with our reader, through a file holding it alone.
std::optional<MovieBoxes> ReadBack(TempDir& dir, const Buf& moov) {
  const std::string path = dir.File("moov.bin");
  WriteAll(path, moov);
  return ReadMovieBoxesAt(path);
}

// A chunk offset table, the ranges of media that move, and what must come out. A move is listed as
// old start, length and new start.
struct MoveCase {
  friend void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  const char* table;  // of the input
  std::vector<uint64_t> offsets;
  std::vector<DataMove> moves;
  int status;
  const char* result;  // the table type that comes out
};

constexpr uint64_t k4G = uint64_t(1) << 32;

// In CrossesFourGiB, 0x1000 lands at 4 GiB - 0x20 and would still fit in 32 bits, but 0x2000 lands
// at 4 GiB + 0xFE0, so the whole table becomes 'co64'. In EndsJustBelowFourGiB the second offset
// equals the end of its range, which is accepted, and lands on 0xFFFFFFFF, the last value that
// 'stco' can hold. A wide table stays wide even when the new offsets are small.
const MoveCase kMoves[] = {
    {"StaysShort", "stco", {0x28, 0x1000, 0x2000}, {{0x20, 0x4000, 0x10000}}, 0, "stco"},
    {"CrossesFourGiB", "stco", {0x28, 0x1000, 0x2000}, {{0x20, 0x4000, k4G - 0x1000}}, 0, "co64"},
    {"EndsJustBelowFourGiB", "stco", {0x20, 0x1020}, {{0x20, 0x1000, k4G - 1 - 0x1000}}, 0,
     "stco"},
    {"WideStaysWide", "co64", {k4G + 8, k4G + 100}, {{k4G, 0x1000, 0x40}}, 0, "co64"},
    {"TwoMediaBoxes", "stco", {0x30, 0x5010, 0x40}, {{0x5000, 0x100, 0x9000}, {0x20, 0x100, 0x200}},
     0, "stco"},
    {"OffsetBeforeEveryMove", "stco", {0x10}, {{0x20, 0x100, 0x200}}, AVERROR_INVALIDDATA, ""},
    {"OffsetPastTheMove", "stco", {0x200}, {{0x20, 0x100, 0x200}}, AVERROR_INVALIDDATA, ""},
    {"MovedPastTheLargestOffset", "stco", {0x30}, {{0x20, 0x100, uint64_t(INT64_MAX) - 8}},
     AVERROR_INVALIDDATA, ""},
    {"NoMoves", "stco", {0x30}, {}, AVERROR_INVALIDDATA, ""},
};

class MoveChunkOffsetsTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveChunkOffsetsTest, MovesEveryOffsetWithItsMedia) {
  const MoveCase& c = GetParam();
  Buf table = Zeros(4);
  Be32(table, c.offsets.size());
  for (uint64_t o : c.offsets) std::strcmp(c.table, "co64") == 0 ? Be64(table, o) : Be32(table, o);
  const Buf stsd = VideoStsd({});
  const Buf stts = Box("stts", {Zeros(8)});
  // The offset table sits between two other boxes, so when it widens, the box behind it has to
  // shift and the sizes of the enclosing boxes have to grow.
  const Buf trak = Trak({Tkhd(1, 100)}, "soun", [&] {
    Buf b = stsd;
    const Buf t = Box(c.table, {table});
    b.insert(b.end(), t.begin(), t.end());
    b.insert(b.end(), stts.begin(), stts.end());
    return b;
  }());

  Buf out;
  ASSERT_EQ(MoveChunkOffsets(trak, c.moves, &out), c.status);
  if (c.status < 0) return;
  // The outer size must match the bytes produced, which shows that the growth was carried all the
  // way up.
  ASSERT_EQ(U32(out, 0), out.size());
  const std::optional<Found> stbl = Find(out, {"trak", "mdia", "minf", "stbl"});
  ASSERT_TRUE(stbl);
  const std::vector<Found> children = Children(out, *stbl);
  ASSERT_EQ(children.size(), 3u);
  // The other boxes stay as they were, in their places.
  EXPECT_TRUE(Buf(out.begin() + ptrdiff_t(children[0].offset),
                  out.begin() + ptrdiff_t(children[0].end())) == stsd);
  EXPECT_TRUE(Buf(out.begin() + ptrdiff_t(children[2].offset),
                  out.begin() + ptrdiff_t(children[2].end())) == stts);
  const Found& t = children[1];
  ASSERT_EQ(t.type, Type(c.result));
  const bool wide = t.type == FourCC("co64");
  ASSERT_EQ(U32(out, t.payload() + 4), c.offsets.size());
  // The size is exact: header, version and flags, count, and then entries of the width that the
  // type promises.
  ASSERT_EQ(t.size, t.header + 8 + c.offsets.size() * (wide ? 8 : 4));
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    const uint64_t o = c.offsets[i];
    // Works out the expected result anew from the list of moves. Testing o >= m.from first keeps
    // the unsigned subtraction from wrapping.
    const auto m = std::find_if(c.moves.begin(), c.moves.end(),
                                [&](const DataMove& m) { return o >= m.from && o - m.from <= m.size; });
    ASSERT_NE(m, c.moves.end());
    const uint64_t at = t.payload() + 8 + i * (wide ? 8 : 4);
    EXPECT_EQ(wide ? U64(out, at) : U32(out, at), m->to + (o - m->from)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveChunkOffsetsTest, ::testing::ValuesIn(kMoves),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MoveChunkOffsetsTest, DamagedTrackBoxesAreRefused) {
  const Buf good = Trak({Tkhd(1, 100)}, "soun", Offsets("stco", {0x30}));
  const DataMove moves[] = {{0x20, 0x100, 0x200}};
  Buf out;
  // Proves that the undamaged track is accepted, so each refusal below comes from its one
  // alteration.
  ASSERT_EQ(MoveChunkOffsets(good, moves, &out), 0);
  const struct {
    const char* name;
    std::function<Buf()> make;
  } cases[] = {
      {"Empty", [] { return Buf{}; }},
      {"NotATrack", [&] { Buf b = good; Set32(b, 4, FourCC("trax")); return b; }},
      {"SizeBeyondTheBytes", [&] { Buf b = good; Set32(b, 0, uint32_t(b.size() + 1)); return b; }},
      {"BytesAfterTheBox", [&] { Buf b = good; b.push_back(0); return b; }},
      {"NoChunkTable", [] { return Trak({Tkhd(1, 100)}, "soun", Box("stts", {Zeros(8)})); }},
      {"TwoChunkTables",
       [] {
         // Two valid tables together are still refused, since it would be unclear which one holds
         // the offsets.
         Buf t = Offsets("stco", {0x30});
         const Buf w = Offsets("co64", {0x30});
         t.insert(t.end(), w.begin(), w.end());
         return Trak({Tkhd(1, 100)}, "soun", t);
       }},
      {"CountPastTheTable",
       [] {
         Buf t = Offsets("stco", {0x30});
         // Byte 12 is the entry count. It now promises two offsets while the box holds one.
         Set32(t, 12, 2);
         return Trak({Tkhd(1, 100)}, "soun", t);
       }},
      {"TableWithoutCount", [] { return Trak({Tkhd(1, 100)}, "soun", Box("stco", {Zeros(6)})); }},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MoveChunkOffsets(c.make(), moves, &out), AVERROR_INVALIDDATA) << c.name;
}

// A movie of one video track (id 1, 800 units of 1000) with extensions `ext`.
Buf VideoMovie(const Buf& ext, uint32_t next = 2) {
  Buf stbl = VideoStsd(ext);
  const Buf stco = Offsets("stco", {0x24});
  stbl.insert(stbl.end(), stco.begin(), stco.end());
  return Moov({Mvhd(1000, 800, next), Trak({Tkhd(1, 800)}, "vide", stbl)});
}

Buf Ext(const char* type, std::initializer_list<uint8_t> payload) {
  return Box(type, {Buf(payload)});
}

Buf Cat(std::initializer_list<Buf> parts) {
  Buf b;
  for (const Buf& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Extensions before and after setting the value 10. `changes` is false when the edit must be
// recognised as having no effect.
struct ExtensionCase {
  friend void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Buf before;
  Buf after;  // the extensions that must come out
  bool changes;
};

// The new box goes behind the other extensions but ahead of a closing zero word, and earlier boxes
// of its type are removed wherever they stand: values 8 and 12 both give way to a single 10. The
// order of the remaining extensions is kept.
const ExtensionCase kExtensions[] = {
    {"Appended", Cat({Ext("fiel", {1, 0}), Ext("pasp", {0, 0, 0, 1, 0, 0, 0, 1})}),
     Cat({Ext("fiel", {1, 0}), Ext("pasp", {0, 0, 0, 1, 0, 0, 0, 1}), Ext("sgbt", {10})}), true},
    {"ReplacesAnEarlierOne", Cat({Ext("sgbt", {8}), Ext("fiel", {1, 0})}),
     Cat({Ext("fiel", {1, 0}), Ext("sgbt", {10})}), true},
    {"ReplacesEveryOne", Cat({Ext("sgbt", {8}), Ext("sgbt", {12})}), Ext("sgbt", {10}), true},
    {"BeforeATerminatingZeroWord", Cat({Ext("fiel", {1, 0}), Zeros(4)}),
     Cat({Ext("fiel", {1, 0}), Ext("sgbt", {10}), Zeros(4)}), true},
    {"NoExtensionsYet", {}, Ext("sgbt", {10}), true},
    {"AlreadyThere", Cat({Ext("fiel", {1, 0}), Ext("sgbt", {10})}),
     Cat({Ext("fiel", {1, 0}), Ext("sgbt", {10})}), false},
};

class SampleExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(SampleExtensionTest, EndsTheFirstVideoDescription) {
  const ExtensionCase& c = GetParam();
  MovieBox movie;
  ASSERT_EQ(MovieBox::Parse(VideoMovie(c.before), &movie), 0);
  ASSERT_EQ(movie.SetVideoSampleExtension(FourCC("sgbt"), kSgbt), 0);
  EXPECT_EQ(movie.changed(), c.changes);
  const Buf out = movie.Serialize();
  // The expected movie is built from scratch, so the comparison also covers the sizes of each box
  // around the extensions, from the sample entry up to 'moov'.
  EXPECT_TRUE(out == (c.changes ? VideoMovie(c.after) : VideoMovie(c.before)));
  TempDir dir;
  const std::optional<MovieBoxes> boxes = ReadBack(dir, out);
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->tracks.at(0).significantBits, kSgbt[0]);
}

INSTANTIATE_TEST_SUITE_P(Cases, SampleExtensionTest, ::testing::ValuesIn(kExtensions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SampleExtensionTest, TheFirstVideoTrackAmongOthers) {
  Buf sound = Offsets("stco", {0x24});
  const Buf soundStsd = Box("stsd", {Zeros(4), Buf{0, 0, 0, 1}, Box("lpcm", {Zeros(28)})});
  // Put in front of the offset table, so that the sound track's sample table begins with its
  // description as the video ones do.
  sound.insert(sound.begin(), soundStsd.begin(), soundStsd.end());
  Buf videoStbl = VideoStsd(Ext("fiel", {1, 0}));
  const Buf stco = Offsets("stco", {0x24});
  videoStbl.insert(videoStbl.end(), stco.begin(), stco.end());
  // The sound track comes first and both video tracks start out alike, so picking the track by
  // position alone, or changing every video track, would show.
  const Buf moov = Moov({Mvhd(1000, 800, 4), Trak({Tkhd(1, 800)}, "soun", sound),
                         Trak({Tkhd(2, 800)}, "vide", videoStbl),
                         Trak({Tkhd(3, 800)}, "vide", videoStbl)});
  MovieBox movie;
  ASSERT_EQ(MovieBox::Parse(moov, &movie), 0);
  ASSERT_EQ(movie.SetVideoSampleExtension(FourCC("sgbt"), kSgbt), 0);
  TempDir dir;
  const std::optional<MovieBoxes> boxes = ReadBack(dir, movie.Serialize());
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->tracks.size(), 3u);
  EXPECT_EQ(boxes->tracks[1].significantBits, kSgbt[0]);
  EXPECT_TRUE(boxes->tracks[1].hasFiel);
  // The second video track stays without the extension.
  EXPECT_EQ(boxes->tracks[2].significantBits, 0);
}

// Reads a 'tkhd', 'mvhd' or 'elst' entry the way their versions lay them out.
struct HeaderFields {
  int version;
  // The track id when read from a 'tkhd', the time scale when read from an 'mvhd'.
  uint32_t idOrScale;
  uint64_t duration;
};

HeaderFields TrackHeader(const Buf& b, const Found& tkhd) {
  const uint64_t p = tkhd.payload();
  // Version 1 has two 64-bit times before the id, moving it from 12 to 20. A reserved word follows
  // the id, so the 64-bit duration is at 28.
  if (b[p] == 1) return {1, U32(b, p + 20), U64(b, p + 28)};
  return {0, U32(b, p + 12), U32(b, p + 20)};
}

HeaderFields MovieHeader(const Buf& b, const Found& mvhd) {
  const uint64_t p = mvhd.payload();
  // Unlike in the track header, no reserved word separates scale and duration, so the version 1
  // duration is at 24.
  if (b[p] == 1) return {1, U32(b, p + 20), U64(b, p + 24)};
  return {0, U32(b, p + 12), U32(b, p + 16)};
}

uint32_t NextTrackId(const Buf& b, const Found& mvhd) {
  return U32(b, mvhd.payload() + (b[mvhd.payload()] == 1 ? 108 : 96));
}

TEST(AddTracksTest, RenumbersRescalesAndLeavesChaptersBehind) {
  // Donor: track 5 refers to 6 (kept) and 9 (no such track); track 6 names
  // chapter track 7, which is not taken. Times in 600ths of a second.
  constexpr uint32_t kDonorScale = 600, kScale = 1000;
  const Buf donorMoov = Moov({
      Mvhd(kDonorScale, 1200, 8),
      Trak({Tkhd(5, 1200), Elst({{300, -1}, {900, 1024}}), Box("tref", {Ids("sync", {6, 9})})},
           "soun", Offsets("stco", {0x30})),
      Trak({Tkhd(6, 600), Box("tref", {Ids("chap", {7})})}, "soun", Offsets("stco", {0x50})),
      Trak({Tkhd(7, 1200)}, "text", Offsets("stco", {0x60})),
      Box("udta", {Box("name", {Buf{'d'}})}),
  });
  MovieBox movie, donor;
  ASSERT_EQ(MovieBox::Parse(VideoMovie({}, 2), &movie), 0);
  ASSERT_EQ(MovieBox::Parse(donorMoov, &donor), 0);
  const DataMove moves[] = {{0x20, 0x100, 0x5000}};
  // The target's next free id is 2, so tracks 5 and 6 become 2 and 3, and the next free id becomes
  // 4.
  ASSERT_EQ(movie.AddTracks(donor, moves), 0);
  EXPECT_TRUE(movie.changed());
  const Buf out = movie.Serialize();

  const std::vector<Found> top = Children(out, *Find(out, {"moov"}));
  ASSERT_EQ(top.size(), 4u);  // mvhd and three tracks, no udta
  // The same rounding as for movie durations: 1200 units at 600 a second become 2000 at 1000 a
  // second, and 300 become 500.
  const auto rescaled = [](uint64_t d) { return (d * kScale + kDonorScale / 2) / kDonorScale; };
  const HeaderFields a = TrackHeader(out, *Find(out, {"moov", "trak1", "tkhd"}));
  const HeaderFields b = TrackHeader(out, *Find(out, {"moov", "trak2", "tkhd"}));
  EXPECT_EQ(a.idOrScale, 2u);
  EXPECT_EQ(b.idOrScale, 3u);
  EXPECT_EQ(a.duration, rescaled(1200));
  EXPECT_EQ(b.duration, rescaled(600));
  const Found mvhd = *Find(out, {"moov", "mvhd"});
  EXPECT_EQ(MovieHeader(out, mvhd).idOrScale, kScale);
  // The donor's 2000 units outlast the video's 800, so the movie grows to the longer one.
  EXPECT_EQ(MovieHeader(out, mvhd).duration, std::max<uint64_t>(800, rescaled(1200)));
  EXPECT_EQ(NextTrackId(out, mvhd), 4u);

  // References: 6 became 3, 9 went; the chapter reference went with its box.
  const std::optional<Found> sync = Find(out, {"moov", "trak1", "tref", "sync"});
  ASSERT_TRUE(sync);
  // An 8-byte header and a single id: the reference to the absent track 9 was removed, not set to
  // zero.
  ASSERT_EQ(sync->size, 12u);
  EXPECT_EQ(U32(out, sync->payload()), 3u);
  EXPECT_FALSE(Find(out, {"moov", "trak2", "tref"}));

  // Edit durations in the new movie time, media times as they were.
  const Found elst = *Find(out, {"moov", "trak1", "edts", "elst"});
  ASSERT_EQ(out[elst.payload()], 0);
  ASSERT_EQ(U32(out, elst.payload() + 4), 2u);
  EXPECT_EQ(U32(out, elst.payload() + 8), rescaled(300));
  // -1 marks an empty edit and is no time, so it must come through the rescaling of the durations
  // unchanged.
  EXPECT_EQ(int32_t(U32(out, elst.payload() + 12)), -1);
  // Version 0 entries are 12 bytes long, so the second one starts at 8 + 12 = 20.
  EXPECT_EQ(U32(out, elst.payload() + 20), rescaled(900));
  EXPECT_EQ(U32(out, elst.payload() + 24), 1024u);

  const Found stco1 = *Find(out, {"moov", "trak1", "mdia", "minf", "stbl", "stco"});
  const Found stco2 = *Find(out, {"moov", "trak2", "mdia", "minf", "stbl", "stco"});
  // 0x30 is 0x10 into the moved range that began at 0x20, and keeps that distance from the new
  // start. For the other track 0x50 gives 0x30.
  EXPECT_EQ(U32(out, stco1.payload() + 8), 0x5000u + 0x10);
  EXPECT_EQ(U32(out, stco2.payload() + 8), 0x5000u + 0x30);
}

TEST(AddTracksTest, DurationsThatOutgrow32BitsWidenTheirHeaders) {
  // One second per unit in the donor, a million units per second here.
  constexpr uint32_t kDonorScale = 1, kScale = 1'000'000;
  constexpr uint32_t kSeconds = 5000;  // 5e9 units here: past 32 bits
  Buf stbl = VideoStsd({});
  const Buf stco = Offsets("stco", {0x24});
  stbl.insert(stbl.end(), stco.begin(), stco.end());
  const Buf target = Moov({Mvhd(kScale, 800, 2), Trak({Tkhd(1, 800)}, "vide", stbl)});
  const Buf donorMoov = Moov({Mvhd(kDonorScale, kSeconds, 2),
                              Trak({Tkhd(1, kSeconds), Elst({{kSeconds, 0}})}, "soun",
                                   Offsets("stco", {0x30}))});
  MovieBox movie, donor;
  ASSERT_EQ(MovieBox::Parse(target, &movie), 0);
  ASSERT_EQ(MovieBox::Parse(donorMoov, &donor), 0);
  const DataMove moves[] = {{0x20, 0x100, 0x5000}};
  ASSERT_EQ(movie.AddTracks(donor, moves), 0);
  const Buf out = movie.Serialize();
  // 5000 seconds at a million units each make 5,000,000,000, above the 32-bit limit of
  // 4,294,967,295. The next line makes sure that the case stays past it.
  const uint64_t expected = uint64_t(kSeconds) * kScale / kDonorScale;
  ASSERT_GT(expected, uint64_t(UINT32_MAX));

  const HeaderFields tkhd = TrackHeader(out, *Find(out, {"moov", "trak1", "tkhd"}));
  EXPECT_EQ(tkhd.version, 1);
  EXPECT_EQ(tkhd.idOrScale, 2u);
  EXPECT_EQ(tkhd.duration, expected);
  const Found mvhdBox = *Find(out, {"moov", "mvhd"});
  const HeaderFields mvhd = MovieHeader(out, mvhdBox);
  EXPECT_EQ(mvhd.version, 1);
  EXPECT_EQ(mvhd.idOrScale, kScale);
  EXPECT_EQ(mvhd.duration, expected);
  // The next track id must be found at its version 1 place, so widening shifted the rest of the
  // header along and did not overwrite it.
  EXPECT_EQ(NextTrackId(out, mvhdBox), 3u);
  const Found elst = *Find(out, {"moov", "trak1", "edts", "elst"});
  EXPECT_EQ(out[elst.payload()], 1);
  // Version 1 entries hold two 64-bit numbers, the duration at 8 and the media time at 16.
  EXPECT_EQ(U64(out, elst.payload() + 8), expected);
  EXPECT_EQ(U64(out, elst.payload() + 16), 0u);
  // The untouched video track header stays version 0.
  EXPECT_EQ(TrackHeader(out, *Find(out, {"moov", "trak", "tkhd"})).version, 0);
  // And our reader reads the widened boxes.
  TempDir dir;
  const std::optional<MovieBoxes> boxes = ReadBack(dir, out);
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->movieDuration, expected);
  ASSERT_EQ(boxes->tracks.size(), 2u);
  ASSERT_EQ(boxes->tracks[1].edits.size(), 1u);
  EXPECT_EQ(uint64_t(boxes->tracks[1].edits[0].segmentDuration), expected);
}

TEST(AddTracksTest, FailuresLeaveTheMovieAsItWas) {
  const Buf target = VideoMovie({});
  // OnlyChapters has a track that names itself as its chapter track, so nothing is left to add. In
  // SecondTrackDamaged the first track is good and the second points to 0x9999, outside the moved
  // range of 0x20 to 0x120, so work already done for the first must be dropped as well.
  const struct {
    const char* name;
    Buf donor;
    int status;
  } cases[] = {
      {"NoTracks", Moov({Mvhd(600, 0, 1)}), AVERROR_STREAM_NOT_FOUND},
      {"OnlyChapters",
       Moov({Mvhd(600, 0, 3), Trak({Tkhd(1, 10), Box("tref", {Ids("chap", {1})})}, "text",
                                   Offsets("stco", {0x30}))}),
       AVERROR_STREAM_NOT_FOUND},
      {"Fragmented",
       Moov({Mvhd(600, 0, 2), Trak({Tkhd(1, 10)}, "soun", Offsets("stco", {})),
             Box("mvex", {Zeros(8)})}),
       AVERROR_PATCHWELCOME},
      {"SameIdTwice",
       Moov({Mvhd(600, 0, 2), Trak({Tkhd(1, 10)}, "soun", Offsets("stco", {0x30})),
             Trak({Tkhd(1, 10)}, "soun", Offsets("stco", {0x30}))}),
       AVERROR_INVALIDDATA},
      {"SecondTrackDamaged",
       Moov({Mvhd(600, 0, 3), Trak({Tkhd(1, 10)}, "soun", Offsets("stco", {0x30})),
             Trak({Tkhd(2, 10)}, "soun", Offsets("stco", {0x9999}))}),
       AVERROR_INVALIDDATA},
  };
  const DataMove moves[] = {{0x20, 0x100, 0x5000}};
  for (const auto& c : cases) {
    MovieBox movie, donor;
    ASSERT_EQ(MovieBox::Parse(target, &movie), 0) << c.name;
    // The donors parse without error: the fault must be found by AddTracks, not earlier.
    ASSERT_EQ(MovieBox::Parse(c.donor, &donor), 0) << c.name;
    EXPECT_EQ(movie.AddTracks(donor, moves), c.status) << c.name;
    EXPECT_FALSE(movie.changed()) << c.name;
    EXPECT_TRUE(movie.Serialize() == target) << c.name;
  }
}

// The chunks of an added sound track as its tables say, for copies of them
// elsewhere in the file; pointing the track at those copies keeps its samples.
TEST(MovieBoxTest, SoundChunksAreListedAndPointedElsewhere) {
  ASSERT_TRUE(Movies::Get().ok());
  TempDir dir;
  const std::string donorPath = dir.File("donor.mov");
  // 1.3 s of 16-bit sound: three chunks of at most half a second.
  ASSERT_TRUE(Ffmpeg(AudioArgs(48000, 1.3) + " -c:a pcm_s16le", donorPath));
  const Found mdat = *FirstTop(donorPath, "mdat");
  // Pretends that the donor's media payload was copied to 1 MiB into the target. Only the movie
  // box is edited here, so no such file has to exist.
  const DataMove moves[] = {{mdat.payload(), mdat.size - mdat.header, 1 << 20}};
  MovieBox movie, donor;
  ASSERT_EQ(MovieBox::Parse(MovieBoxOf(Movies::Get().video()), &movie), 0);
  ASSERT_EQ(MovieBox::Parse(MovieBoxOf(donorPath), &donor), 0);
  ASSERT_EQ(movie.AddTracks(donor, moves), 0);
  // Both temporaries live until the end of the full expression, so the pointer stays valid during
  // the call, and two serializations of the same movie have the same size.
  const std::optional<MovieBoxes> added = ReadMovieBoxes(movie.Serialize().data(), movie.Serialize().size());
  ASSERT_TRUE(added && added->tracks.size() == 2);
  // AddTracks gives the track a new id, so it is read back from the result instead of being
  // assumed.
  const uint32_t sound = added->tracks[1].trackId;

  std::vector<MovieBox::Chunk> chunks;
  uint32_t scale = 0;
  ASSERT_EQ(movie.TrackChunks(sound, &chunks, &scale), 0);
  EXPECT_EQ(scale, 48000u);
  ASSERT_EQ(chunks.size(), 3u);
  uint64_t bytes = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // One after the other where the donor's media landed, half a second apart.
    EXPECT_EQ(chunks[i].offset, (1u << 20) + bytes) << i;
    // Half a second at 48000 is 24000 units, so the chunks begin at 0, 24000 and 48000.
    EXPECT_EQ(chunks[i].time, 24000u * i) << i;
    bytes += chunks[i].size;
  }
  // 1.3 s at 48000 are 62400 samples: two chunks of 24000 and a last one of 14400.
  EXPECT_EQ(bytes, uint64_t(62400) * 2);  // every sample, 2 bytes each

  // Copies past 4 GiB (which only 'co64' holds), in another order: the same
  // sizes and times.
  const std::vector<uint64_t> elsewhere = {uint64_t(5) << 30, uint64_t(3) << 30, uint64_t(6) << 30};
  // There must be one offset for each chunk: two for three chunks is refused. Neither this call
  // nor the one with an unknown id may disturb the successful one that follows.
  EXPECT_EQ(movie.SetChunkOffsets(sound, std::span(elsewhere).first(2)), AVERROR(EINVAL));
  EXPECT_EQ(movie.SetChunkOffsets(sound + 7, elsewhere), AVERROR_STREAM_NOT_FOUND);
  ASSERT_EQ(movie.SetChunkOffsets(sound, elsewhere), 0);
  MovieBox again;
  ASSERT_EQ(MovieBox::Parse(movie.Serialize(), &again), 0);
  std::vector<MovieBox::Chunk> moved;
  ASSERT_EQ(again.TrackChunks(sound, &moved, &scale), 0);
  ASSERT_EQ(moved.size(), chunks.size());
  for (size_t i = 0; i < moved.size(); ++i) {
    EXPECT_EQ(moved[i].offset, elsewhere[i]);
    EXPECT_EQ(moved[i].size, chunks[i].size);
    EXPECT_EQ(moved[i].time, chunks[i].time);
  }
}

// A movie (time scale 600) of one second of video and a sound track (media
// time scale 1000) of ten samples, shown after 0.1 s from its media time 100:
//   sample  0    1    2    3    4    5    6    7    8    9
//   time    0  100  200  300  400  450  500  550  600  650  (700 the end)
//   chunk   1    1    1    2    2    2    3    3    4    4
// `table` is added to its sample table; `edits`, the sync samples and the
// chunk runs may be other than these.
Buf CutMovie(const Buf& table = {}, std::initializer_list<Edit> edits = {{60, -1}, {360, 100}},
             std::initializer_list<uint32_t> sync = {1, 5, 9},
             std::initializer_list<uint32_t> chunkRuns = {1, 3, 1, 3, 2, 1}) {
  const auto words = [](const char* type, std::initializer_list<uint32_t> w) {
    Buf b;
    for (uint32_t v : w) Be32(b, v);
    return Box(type, {b});
  };
  // Builds a full box whose count is worked out from the words given: six words at three per entry
  // make a 'stsc' with two runs. This way the count stays right when a test passes other tables.
  const auto counted = [](const char* type, std::initializer_list<uint32_t> w, size_t per) {
    Buf b = Zeros(4);
    Be32(b, w.size() / per);
    for (uint32_t v : w) Be32(b, v);
    return Box(type, {b});
  };
  // A version 0 media header: the scale at payload offset 12 and the duration at 16, where the cut
  // test reads it back.
  Buf mdhd = Zeros(12);
  Be32(mdhd, 1000);
  Be32(mdhd, 700);
  Be32(mdhd, 0);
  // The two 'stts' runs, 4 samples of 100 and 6 of 50, add up to the 700 units of the media
  // header. Sample sizes run from 1 to 10, so a size that is lost or out of place shows.
  const Buf stbl = Cat({Box("stsd", {Zeros(8)}), words("stts", {0, 2, 4, 100, 6, 50}),
                        words("stsz", {0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
                        counted("stsc", chunkRuns, 3), Offsets("co64", {1000, 2000, 3000, 4000}),
                        Box("sgpd", {Zeros(8)}), words("sbgp", {0, Type("roll"), 1, 10, 1}),
                        counted("stss", sync, 1), Box("sdtp", {Zeros(4), Buf(10, 0x20)}), table});
  const Buf mdia = Box("mdia", {Box("mdhd", {mdhd}), Hdlr("soun"), Box("minf", {Box("stbl", {stbl})})});
  // Assembled directly instead of through Trak, because cutting needs a media header, which Trak
  // does not write. The track lasts 420 units: 60 empty and 360 shown.
  const Buf sound = Box("trak", {Tkhd(2, 420), Elst(edits), mdia});
  return Moov({Mvhd(600, 600, 3), Trak({Tkhd(1, 600)}, "vide", Offsets("stco", {0x30})), sound});
}

// The words of a full box's payload after version and flags.
std::vector<uint32_t> Words(const Buf& b, const Found& box, size_t skip = 4) {
  std::vector<uint32_t> w;
  // Bytes at the end that do not fill a word are ignored.
  for (uint64_t o = box.payload() + skip; o + 4 <= box.end(); o += 4) w.push_back(U32(b, o));
  return w;
}

// Ending the sound track at a movie time leaves in its tables the samples
// that begin before it, as a copy of it cut there would hold them.
TEST(MovieBoxTest, CutTrackKeepsTheSamplesThatBeginBeforeTheEnd) {
  struct Case {
    const char* name;
    int64_t end;  // movie time in milliseconds
    // What the tables hold after the cut: the entries of each, in words.
    std::vector<uint32_t> stts, stsz, stsc, co64, sbgp, stss;
    size_t sdtp;  // bytes a sample
    uint32_t media, edit, track, movie;  // durations: media in ms, the rest at 600 a second
  };
  // In InsideRuns, 0.45 s less the empty 0.1 s leaves 0.35 s shown from media time 100, hence an
  // end at 450. Samples 0 to 4 begin before it, while sample 5 begins exactly there and goes.
  // Chunk 2 keeps two of its three samples and so needs a run of its own. The edit becomes 0.35 *
  // 600 = 210 and the track 60 + 210 = 270, while the movie stays at 600 because the video lasts
  // that long.
  const Case cases[] = {
      // 0.45 s of movie time is media time 450: inside the second duration
      // run, inside the second chunk run, and inside the chunk.
      {"InsideRuns", 450, {2, 4, 100, 1, 50}, {0, 5, 1, 2, 3, 4, 5}, {2, 1, 3, 1, 2, 2, 1},
       {2, 0, 1000, 0, 2000}, {Type("roll"), 1, 5, 1}, {2, 1, 5}, 5, 450, 210, 270, 600},
      // At a chunk's start: the chunk before it is the last, whole.
      {"AtAChunk", 600, {2, 4, 100, 4, 50}, {0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, {2, 1, 3, 1, 3, 2, 1},
       {3, 0, 1000, 0, 2000, 0, 3000}, {Type("roll"), 1, 8, 1}, {2, 1, 5}, 8, 600, 300, 360, 600},
      // A sample that begins just before the end stays whole.
      {"WithinASample", 651, {}, {}, {}, {}, {}, {}, 10, 700, 360, 420, 600},
      // At the end of what the track shows, and past it: nothing to cut.
      {"AtTheEnd", 700, {}, {}, {}, {}, {}, {}, 10, 700, 360, 420, 600},
      {"PastTheEnd", 5000, {}, {}, {}, {}, {}, {}, 10, 700, 360, 420, 600},
  };
  const Buf whole = CutMovie();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovieBox movie;
    ASSERT_EQ(MovieBox::Parse(whole, &movie), 0);
    ASSERT_EQ(movie.CutTrack(2, c.end, 1000), 0);
    const Buf out = movie.Serialize();
    // Empty expectations mark the cases in which nothing is cut: the movie must then count as
    // unchanged and come out identical.
    if (c.stts.empty()) {
      EXPECT_FALSE(movie.changed());
      EXPECT_TRUE(out == whole);
      continue;
    }
    EXPECT_TRUE(movie.changed());
    const auto table = [&](const char* type) {
      return Find(out, {"moov", "trak1", "mdia", "minf", "stbl", type});
    };
    // Also asks for 'stsd' and 'sgpd', which have no entry per sample and must survive the cut.
    // The lines below read through these results without a further check.
    ASSERT_TRUE(table("stts") && table("stsz") && table("stsc") && table("co64") && table("sbgp") &&
                table("stss") && table("sdtp") && table("stsd") && table("sgpd"));
    EXPECT_EQ(Words(out, *table("stts")), c.stts);
    EXPECT_EQ(Words(out, *table("stsz")), c.stsz);
    EXPECT_EQ(Words(out, *table("stsc")), c.stsc);
    EXPECT_EQ(Words(out, *table("co64")), c.co64);
    EXPECT_EQ(Words(out, *table("sbgp")), c.sbgp);
    EXPECT_EQ(Words(out, *table("stss")), c.stss);
    // 12 bytes are the header plus version and flags. What is left is one byte a sample.
    EXPECT_EQ(table("sdtp")->size - 12, c.sdtp);
    EXPECT_EQ(U32(out, Find(out, {"moov", "trak1", "mdia", "mdhd"})->payload() + 16), c.media);
    // The empty edit stays; the shown one ends with the last sample.
    EXPECT_EQ(Words(out, *Find(out, {"moov", "trak1", "edts", "elst"})),
              (std::vector<uint32_t>{2, 60, uint32_t(-1), 0x10000, c.edit, 100, 0x10000}));
    EXPECT_EQ(U32(out, Find(out, {"moov", "trak1", "tkhd"})->payload() + 20), c.track);
    EXPECT_EQ(U32(out, Find(out, {"moov", "mvhd"})->payload() + 16), c.movie);
    // The video track is as it was.
    EXPECT_TRUE(Buf(out.begin() + ptrdiff_t(Find(out, {"moov", "trak"})->offset),
                    out.begin() + ptrdiff_t(Find(out, {"moov", "trak"})->end())) ==
                Buf(whole.begin() + ptrdiff_t(Find(whole, {"moov", "trak"})->offset),
                    whole.begin() + ptrdiff_t(Find(whole, {"moov", "trak"})->end())));
    // The tables agree with each other: our own listing of the chunks reads them.
    std::vector<MovieBox::Chunk> chunks;
    uint32_t scale = 0;
    ASSERT_EQ(movie.TrackChunks(2, &chunks, &scale), 0);
    // The first word of the expected offset table is its entry count.
    EXPECT_EQ(chunks.size(), c.co64.front());
  }
}

// What the cut does not know, or cannot do, leaves the movie box as it was.
TEST(MovieBoxTest, CutTrackRefusesWhatItCannotCutAndChangesNothing) {
  struct Case {
    const char* name;
    Buf moov;
    uint32_t track;
    int64_t end;
    int32_t scale;
    int status;
  };
  // A sample table that the cut does not handle. Keeping it would leave a table that still counts
  // the old number of samples.
  const Buf unknownTable = Box("stz2", {Zeros(12)});
  // The movies differ from the standard one in a single respect each. In ChunksDisagree, four
  // chunks of one sample make 4 samples against the 10 of the duration table, which is reported as
  // damage, while layouts that are valid but not handled give ENOTSUP.
  const Case cases[] = {
      {"NoSuchTrack", CutMovie(), 7, 450, 1000, AVERROR_STREAM_NOT_FOUND},
      {"NoScale", CutMovie(), 2, 450, 0, AVERROR(EINVAL)},
      {"BeforeTime0", CutMovie(), 2, -1, 1000, AVERROR(EINVAL)},
      // Only sample 0 begins before 0.05 s, and it lies before what is shown.
      {"NothingShown", CutMovie(), 2, 50, 1000, AVERROR(ENODATA)},
      {"UnknownTable", CutMovie(unknownTable), 2, 450, 1000, AVERROR(ENOTSUP)},
      {"TwoShownEdits", CutMovie({}, {{200, 0}, {200, 300}}), 2, 450, 1000, AVERROR(ENOTSUP)},
      {"EmptyEditAfter", CutMovie({}, {{60, -1}, {360, 100}, {60, -1}}), 2, 450, 1000, AVERROR(ENOTSUP)},
      {"TwoChunkOffsetTables", CutMovie(Offsets("stco", {1, 2, 3, 4})), 2, 450, 1000, AVERROR(ENOTSUP)},
      // Every sync sample would go, which would make every sample other.
      {"NoSyncSampleLeft", CutMovie({}, {{60, -1}, {360, 100}}, {9}), 2, 450, 1000, AVERROR(ENOTSUP)},
      // Chunks of fewer samples than the durations count.
      {"ChunksDisagree", CutMovie({}, {{60, -1}, {360, 100}}, {1, 5, 9}, {1, 1, 1}), 2, 450, 1000,
       AVERROR_INVALIDDATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovieBox movie;
    ASSERT_EQ(MovieBox::Parse(c.moov, &movie), 0);
    EXPECT_EQ(movie.CutTrack(c.track, c.end, c.scale), c.status);
    EXPECT_FALSE(movie.changed());
    // The output must equal the input, so a refusal may not leave some tables cut and others
    // whole.
    EXPECT_TRUE(movie.Serialize() == c.moov);
  }
}

TEST(MovieBoxTest, RandomDamageNeverBreaksTheEditor) {
  // Bytes of real movie boxes with a few bytes changed at random: every
  // edit either fails with a status or gives a movie box that parses again.
  ASSERT_TRUE(Movies::Get().ok());
  TempDir dir;
  const std::string donorPath = dir.File("donor.mov");
  ASSERT_TRUE(Ffmpeg(AudioArgs(48000, 0.5) + " -c:a aac", donorPath));
  const Buf target = MovieBoxOf(Movies::Get().video());
  const Buf donor = MovieBoxOf(donorPath);
  const Found mdat = *FirstTop(donorPath, "mdat");
  const DataMove moves[] = {{mdat.payload(), mdat.size - mdat.header, 1 << 20}};
  // A fixed seed gives the same sequence on each run, so the round number in a failure message is
  // enough to repeat it.
  std::mt19937 random(7);
  int edited = 0, failed = 0;
  for (int round = 0; round < 3000; ++round) {
    Buf t = target, d = donor;
    // Alternates between damaging the target and the donor, leaving the other intact, so both
    // parsing paths get their share.
    Buf& victim = round % 2 ? d : t;
    const int changes = 1 + int(random() % 4);
    for (int i = 0; i < changes; ++i) {
      const size_t at = random() % victim.size();
      // Half the changes hit the bytes of a size or count (high bytes zero).
      victim[at] = random() % 2 ? uint8_t(random()) : uint8_t(0xFF);
    }
    MovieBox movie, donorMovie;
    // Damage caught this early counts as a failure, and the editing calls are skipped because
    // there may be no usable movie to call them on.
    if (MovieBox::Parse(t, &movie) != 0 || MovieBox::Parse(d, &donorMovie) != 0) {
      ++failed;
      continue;
    }
    const int set = movie.SetVideoSampleExtension(FourCC("sgbt"), kSgbt);
    const int add = movie.AddTracks(donorMovie, moves);
    if (set != 0 || add != 0) ++failed;
    // Damaged tables are listed or refused, never read past.
    std::vector<MovieBox::Chunk> chunks;
    uint32_t scale = 0;
    // A failed edit does not end the round: whatever the movie now holds is still listed,
    // repointed and cut. Ids that do not exist are simply refused.
    for (uint32_t id = 1; id <= 3; ++id)
      if (movie.TrackChunks(id, &chunks, &scale) == 0) {
        // One offset for each chunk just listed. As the listing succeeded, repointing must succeed
        // too, so here a failure is an error and not an accepted outcome.
        const std::vector<uint64_t> offsets(chunks.size(), 1 << 21);
        ASSERT_EQ(movie.SetChunkOffsets(id, offsets), 0) << round;
        // A track cut short is refused or keeps tables that agree.
        if (movie.CutTrack(id, 300, 1000) == 0) {
          ASSERT_EQ(movie.TrackChunks(id, &chunks, &scale), 0) << round;
        }
      }
    // Serialized even when an edit was refused, because a failed call must leave a movie that can
    // still be written and parsed.
    const Buf out = movie.Serialize();
    ASSERT_EQ(U32(out, 0), out.size()) << round;
    MovieBox again;
    ASSERT_EQ(MovieBox::Parse(out, &again), 0) << round;
    if (set == 0 && add == 0) ++edited;
  }
  // Both outcomes happen, or the damage missed what matters.
  EXPECT_GT(edited, 0);
  EXPECT_GT(failed, 0);
}

TEST(ScanTopLevelBoxesTest, BoxesMustFillTheFile) {
  const auto scan = [](const Buf& file, std::vector<TopLevelBox>* boxes) {
    const ReadAtFn read = [&](uint64_t offset, uint8_t* to, size_t n) {
      // Comparing the offset first keeps the subtraction from wrapping. Reads outside the buffer
      // report the end of the file, as a real file would.
      if (offset > file.size() || n > file.size() - offset) return AVERROR_EOF;
      std::memcpy(to, file.data() + offset, n);
      return 0;
    };
    return ScanTopLevelBoxes(file.size(), read,
                             [&](const TopLevelBox& b) { boxes->push_back(b); });
  };
  // A box with a 64-bit size: 16 bytes of header and 8 of payload, 24 in all.
  Buf wide = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  Be64(wide, 24);
  wide.resize(24);
  // The three boxes take 12, 24 and 12 bytes, so they start at 0, 12 and 36 and fill the 48 bytes
  // exactly.
  const Buf good = Cat({Box("ftyp", {Zeros(4)}), wide, Box("moov", {Zeros(4)})});
  std::vector<TopLevelBox> boxes;
  ASSERT_EQ(scan(good, &boxes), 0);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[1].type, FourCC("mdat"));
  EXPECT_EQ(boxes[1].offset, 12u);
  EXPECT_EQ(boxes[1].header, 16u);
  EXPECT_EQ(boxes[1].size, 24u);
  EXPECT_EQ(boxes[2].offset, 36u);
  EXPECT_FALSE(boxes[2].toEnd);

  Buf toEnd = good;
  // The last box now has size 0, meaning up to the end of the file. The scan must report its real
  // 12 bytes and set toEnd.
  Set32(toEnd, 36, 0);
  boxes.clear();
  ASSERT_EQ(scan(toEnd, &boxes), 0);
  EXPECT_TRUE(boxes.back().toEnd);
  EXPECT_EQ(boxes.back().size, 12u);

  // Each file breaks the rule that boxes fill it exactly. WideSizeBelowHeader sets the last byte
  // of the 64-bit size of the second box, 15 bytes into it, to 12, which is less than its 16-byte
  // header. WideHeaderCut ends in the middle of such a header.
  const struct {
    const char* name;
    Buf file;
  } bad[] = {
      {"TrailingBytes", Cat({good, Zeros(3)})},
      {"PastTheEnd",
       [&] {
         Buf b = Cat({good, Box("free", {Zeros(8)})});
         // Drops the last byte, so the final box claims 16 bytes where 15 remain.
         b.resize(b.size() - 1);
         return b;
       }()},
      {"SizeBelowHeader", [&] { Buf b = good; Set32(b, 0, 7); return b; }()},
      {"WideSizeBelowHeader", [&] { Buf b = good; b[12 + 15] = 12; return b; }()},
      {"WideHeaderCut", Cat({good, Buf{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0}})},
  };
  for (const auto& c : bad) {
    // Cleared because a scan may report good boxes before it meets the damage. Only the status is
    // checked here.
    boxes.clear();
    EXPECT_EQ(scan(c.file, &boxes), AVERROR_INVALIDDATA) << c.name;
  }
}

}  // namespace
}  // namespace mh::media
