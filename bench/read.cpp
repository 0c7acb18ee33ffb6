// Reading movies through the helper as a host does (rdfr, look the surface up,
// read every byte of it), against peers in the same run:
//   - the ffmpeg command decoding the same file into the same pixel layout;
//   - the decoder alone (PyAV: libavcodec with frame and slice threads, no
//     conversion, frames not touched);
//   - for jumps, a frame-accurate reader written here on libavformat and
//     libavcodec ("lavc"), in a child process of its own: it seeks to the key
//     frame before each frame, flushes the decoder and decodes forward until
//     the frame comes out (frame and slice threads, no conversion, frames not
//     touched); its one pass over the packets to learn the frames' times is
//     left out of its time;
//   - for jumps to key frames, the same decoder kept warm and given each
//     target's sample alone ("alone"): what decoding that one picture costs.
// Every measurement is the median of alternating rounds (the machine is shared).
//
//   build/bench_read [--frames N] [--rounds R] [--long N] [--only seq|jump|long]
//                    [--row TEXT] [--helper PATH]
//
// --row keeps the rows whose name holds TEXT (to profile one, say); --helper
// names another helper binary to measure (an older build, say).
//
// Sequential table: fps of the helper, helper ÷ ffmpeg and helper ÷ decoder as
// speed ratios (above 1.0: the helper is faster; median and range of the
// rounds), the decoder alone ÷ ffmpeg (the most the helper can reach against
// the command while it decodes with the same libavcodec), the helper's CPU
// per frame ÷ the ffmpeg command's (below 1.0: the helper uses less) and the
// helper's peak resident memory.
// Jumps (random frames, key frames only, backwards from the last frame): ms
// per frame of the helper and of lavc, helper ÷ lavc (below 1.0: the helper
// is faster), the helper's CPU per frame ÷ lavc's (below 1.0: the helper uses
// less) and its peak resident memory; where every target is a key frame, the
// helper's ms per frame after its open and first frame ("warm") ÷ the
// decode-alone peer's; and a random frame of an intra-only movie against the
// same movie read in order by the helper in the same rounds, both warm.
// Long read: resident memory of the helper every 1000 frames of a long read.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/Client.h"
#include "platform/media/FFmpegPtr.h"
#include "platform/surface/Surface.h"
#include "../tests/e2e/Movies.h"

namespace {

using Clock = std::chrono::steady_clock;
using mh::testing::Code;

std::string gHelper = MOVIE_HELPER_BINARY;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The decoder alone, through PyAV: decodes every frame of PATH; prints
// "<frames> <seconds>". Timing starts before the open, as the helper's and
// ffmpeg's do.
constexpr const char kPyAv[] = R"PY(
import sys, time, av
start = time.perf_counter()
c = av.open(sys.argv[1])
s = c.streams.video[0]
s.thread_type = "AUTO"
n = 0
for f in c.decode(s):
    n += 1
print(n, time.perf_counter() - start)
)PY";

struct Movie {
  const char* name;
  std::vector<std::string> encode;   // ffmpeg output arguments that make the movie
  const char* file;
  std::vector<std::string> peerOut;  // ffmpeg output arguments giving the helper's layout
  uint32_t delivered;                // the layout the helper delivers
  int width = 1920;
  int height = 1080;
};

struct Run {
  double seconds = 0;
  double warmSeconds = 0;  // the helper's, from the first frame read to the last
  int frames = 0;
  double cpu = 0;        // seconds of CPU
  double peakMiB = 0;    // peak resident memory
};

// User plus system CPU seconds of a live process, all its threads.
double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) { stime = std::stoull(f); break; }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double CpuSeconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A "Vm...:" line of /proc/PID/status, in MiB.
double ProcessMemory(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  return 0;
}

// Reads `frames` (display order) through a fresh helper; the host sums every
// 8-byte word of each surface so that every byte is really read. Times from
// the open to the last frame.
std::optional<Run> HelperRead(const std::string& movie, const std::vector<int>& frames,
                              uint32_t expected,
                              const std::function<void(int, pid_t)>& every = nullptr) {
  mh::client::Client client;
  if (!client.Start(gHelper)) return std::nullopt;
  const pid_t pid = client.process().pid();
  const double cpuBefore = ProcessCpu(pid);
  const auto start = Clock::now();
  auto info = client.OpenRead(movie);
  if (!info || !info->has_value()) return std::nullopt;
  uint64_t sum = 0;
  int done = 0;
  Clock::time_point warm = start;
  for (int n : frames) {
    auto frame = client.ReadFrame(n);
    if (!frame || !frame->surfaceId) {
      std::fprintf(stderr, "%s: frame %d not read\n", movie.c_str(), n);
      return std::nullopt;
    }
    // From the client's kept mappings: a surface the helper writes again is
    // read through the mapping made the first time, as a host that reads on
    // does.
    mh::client::MappedFrame surface = client.MapFrame(*frame->surfaceId);
    if (!surface || surface->pixelFormat() != expected) {
      std::fprintf(stderr, "%s: frame %d not in the layout expected\n", movie.c_str(), n);
      return std::nullopt;
    }
    const auto* words = reinterpret_cast<const uint64_t*>(surface->data());
    for (size_t w = 0; w < surface->dataSize() / 8; ++w) sum += words[w];
    if (every) every(++done, pid);
    if (n == frames.front() && warm == start) warm = Clock::now();
  }
  Run run;
  run.seconds = Seconds(start);
  run.warmSeconds = Seconds(warm);
  run.frames = static_cast<int>(frames.size());
  run.cpu = ProcessCpu(pid) - cpuBefore;
  run.peakMiB = ProcessMemory(pid, "VmHWM:");
  client.Stop();
  if (sum == 42) std::fprintf(stderr, " ");  // keeps the reads from being optimised away
  return run;
}

std::optional<Run> FfmpegRead(const std::string& movie, const std::vector<std::string>& out,
                              int frames) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-i", movie};
  argv.insert(argv.end(), out.begin(), out.end());
  argv.insert(argv.end(), {"-f", "rawvideo", "-y", "/dev/null"});
  rusage usage{};
  const auto start = Clock::now();
  if (!mh::testing::RunQuietly(argv, &usage)) return std::nullopt;
  Run run;
  run.seconds = Seconds(start);
  run.frames = frames;
  run.cpu = CpuSeconds(usage);
  run.peakMiB = double(usage.ru_maxrss) / 1024.0;
  return run;
}

// The decoder alone through PyAV; its own timing.
std::optional<Run> PyAvRead(const std::string& script, const std::string& movie) {
  // Debian's own interpreter, which python3-av installs into.
  const std::string command = "/usr/bin/python3 " + script + " '" + movie + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  Run run;
  const int got = std::fscanf(p, "%d %lf", &run.frames, &run.seconds);
  if (pclose(p) != 0 || got != 2) return std::nullopt;
  return run;
}

// The jump peer: a frame-accurate reader on libavformat and libavcodec.

// A movie's video stream opened on libavformat, with a decoder when asked.
struct PeerInput {
  mh::media::FormatContextPtr format;
  mh::media::CodecContextPtr decoder;
  int stream = -1;
};

std::optional<PeerInput> OpenPeerInput(const std::string& path, bool withDecoder,
                                       int threadType = FF_THREAD_FRAME | FF_THREAD_SLICE) {
  PeerInput in;
  AVFormatContext* raw = nullptr;
  // avformat_open_input frees the context itself when it fails.
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  in.format.reset(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return std::nullopt;
  const AVCodec* codec = nullptr;
  in.stream = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (in.stream < 0 || !codec) return std::nullopt;
  if (!withDecoder) return in;
  in.decoder.reset(avcodec_alloc_context3(codec));
  const AVStream* stream = raw->streams[in.stream];
  if (!in.decoder || avcodec_parameters_to_context(in.decoder.get(), stream->codecpar) < 0)
    return std::nullopt;
  in.decoder->pkt_timebase = stream->time_base;
  // As many threads as cores; frame and slice threads are what PyAV's "AUTO" sets.
  in.decoder->thread_count = 0;
  in.decoder->thread_type = threadType;
  if (avcodec_open2(in.decoder.get(), codec, nullptr) < 0) return std::nullopt;
  return in;
}

// The presentation times of a stream's frames in display order, and which
// frames are key frames.
struct Timeline {
  std::vector<int64_t> pts;    // ascending: frame n is pts[n]
  std::vector<int> keyFrames;  // frame numbers, ascending
};

// The mov demuxer's index (avformat_index_get_entry) holds decoding times:
// with B-frames they are not the frames' presentation times, and the offsets
// between the two stay inside the demuxer. So the packets are read once,
// without decoding; the demuxer is left at the end.
std::optional<Timeline> ScanTimeline(AVFormatContext* format, int stream) {
  mh::media::PacketPtr packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  std::vector<int64_t> pts, keys;
  int status = 0;
  while ((status = av_read_frame(format, packet.get())) >= 0) {
    // Discarded packets (before an edit's start) give no frame.
    if (packet->stream_index == stream && packet->pts != AV_NOPTS_VALUE &&
        !(packet->flags & AV_PKT_FLAG_DISCARD)) {
      pts.push_back(packet->pts);
      if (packet->flags & AV_PKT_FLAG_KEY) keys.push_back(packet->pts);
    }
    av_packet_unref(packet.get());
  }
  if (status != AVERROR_EOF || pts.empty()) return std::nullopt;
  std::sort(pts.begin(), pts.end());
  if (std::adjacent_find(pts.begin(), pts.end()) != pts.end()) return std::nullopt;
  Timeline t;
  for (int64_t k : keys) {
    const auto at = std::lower_bound(pts.begin(), pts.end(), k);
    t.keyFrames.push_back(static_cast<int>(at - pts.begin()));
  }
  std::sort(t.keyFrames.begin(), t.keyFrames.end());
  t.pts = std::move(pts);
  return t;
}

std::optional<Timeline> MovieTimeline(const std::string& path) {
  std::optional<PeerInput> in = OpenPeerInput(path, false);
  if (!in) return std::nullopt;
  return ScanTimeline(in->format.get(), in->stream);
}

// Decodes the stream's packets from where the demuxer stands until a frame at
// or after `want` comes out; its pts, or nothing at the end of the stream or
// on an error. The frames are neither converted nor touched.
std::optional<int64_t> DecodeTo(AVFormatContext* format, AVCodecContext* decoder, int stream,
                                int64_t want, AVPacket* packet, AVFrame* frame) {
  for (;;) {
    const int got = avcodec_receive_frame(decoder, frame);
    if (got == 0) {
      const int64_t pts = frame->pts;
      av_frame_unref(frame);
      if (pts != AV_NOPTS_VALUE && pts >= want) return pts;
      continue;
    }
    // AVERROR_EOF: drained without reaching it.
    if (got != AVERROR(EAGAIN)) return std::nullopt;
    for (;;) {
      const int read = av_read_frame(format, packet);
      if (read == AVERROR_EOF) {
        // The end of the file: the frames the decoder still holds.
        if (avcodec_send_packet(decoder, nullptr) < 0) return std::nullopt;
        break;
      }
      if (read < 0) return std::nullopt;
      if (packet->stream_index != stream) {
        av_packet_unref(packet);
        continue;
      }
      const int sent = avcodec_send_packet(decoder, packet);
      av_packet_unref(packet);
      if (sent < 0) return std::nullopt;
      break;
    }
  }
}

// User plus system CPU seconds of this process, all its threads.
double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return CpuSeconds(u);
}

// The peer's run, in the child: reads `frames` (display order) and writes
// "<frames> <seconds> <CPU seconds>" to `out`. Timing starts before the open,
// as the helper's does; the scan for the frames' times is left out (the
// helper knows its frames from the movie's tables). Returns the exit status.
int PeerJumps(const std::string& path, const std::vector<int>& frames, int out) {
  av_log_set_level(AV_LOG_ERROR);
  const double cpuStart = OwnCpuSeconds();
  const auto start = Clock::now();
  std::optional<PeerInput> in = OpenPeerInput(path, true);
  if (!in) {
    std::fprintf(stderr, "%s: the peer could not open it\n", path.c_str());
    return 1;
  }
  const double scanCpuStart = OwnCpuSeconds();
  const auto scanStart = Clock::now();
  const std::optional<Timeline> timeline = ScanTimeline(in->format.get(), in->stream);
  const double scanSeconds = Seconds(scanStart);
  const double scanCpu = OwnCpuSeconds() - scanCpuStart;
  mh::media::PacketPtr packet(av_packet_alloc());
  mh::media::FramePtr frame(av_frame_alloc());
  if (!timeline || !packet || !frame) {
    std::fprintf(stderr, "%s: the peer could not learn its frames\n", path.c_str());
    return 1;
  }
  AVFormatContext* format = in->format.get();
  AVCodecContext* decoder = in->decoder.get();
  for (int n : frames) {
    if (n < 0 || n >= static_cast<int>(timeline->pts.size())) {
      std::fprintf(stderr, "%s: the peer has no frame %d\n", path.c_str(), n);
      return 1;
    }
    const int64_t want = timeline->pts[static_cast<size_t>(n)];
    if (av_seek_frame(format, in->stream, want, AVSEEK_FLAG_BACKWARD) < 0) {
      std::fprintf(stderr, "%s: the peer could not seek to frame %d\n", path.c_str(), n);
      return 1;
    }
    avcodec_flush_buffers(decoder);
    const std::optional<int64_t> landed =
        DecodeTo(format, decoder, in->stream, want, packet.get(), frame.get());
    if (landed != want) {
      std::fprintf(stderr, "%s: frame %d: the peer landed on pts %s, not %lld\n", path.c_str(), n,
                   landed ? std::to_string(*landed).c_str() : "none", static_cast<long long>(want));
      return 1;
    }
  }
  const double seconds = Seconds(start) - scanSeconds;
  const double cpu = OwnCpuSeconds() - cpuStart - scanCpu;
  return dprintf(out, "%zu %.6f %.6f\n", frames.size(), seconds, cpu) > 0 ? 0 : 1;
}

// The key-frame peer, in the child: a warm decoder given each target's sample
// alone, then drained and flushed: what decoding that one picture costs, the
// least a jump to a key frame can. Slice threads on every core, so a picture
// coded in several slices is split over them. The samples are read from the
// file beforehand and one is decoded untimed first; neither is in its time.
// Every target must be a key frame. Writes "<frames> <seconds> <CPU seconds>".
int PeerAlone(const std::string& path, const std::vector<int>& frames, int out) {
  av_log_set_level(AV_LOG_ERROR);
  std::optional<PeerInput> in = OpenPeerInput(path, true, FF_THREAD_SLICE);
  const std::optional<Timeline> timeline = MovieTimeline(path);
  mh::media::PacketPtr packet(av_packet_alloc());
  mh::media::FramePtr frame(av_frame_alloc());
  if (!in || !timeline || !packet || !frame) {
    std::fprintf(stderr, "%s: the peer could not open it\n", path.c_str());
    return 1;
  }
  std::vector<int64_t> want;
  for (int n : frames) {
    if (n < 0 || n >= static_cast<int>(timeline->pts.size()) ||
        !std::binary_search(timeline->keyFrames.begin(), timeline->keyFrames.end(), n)) {
      std::fprintf(stderr, "%s: frame %d is no key frame\n", path.c_str(), n);
      return 1;
    }
    want.push_back(timeline->pts[static_cast<size_t>(n)]);
  }
  std::vector<mh::media::PacketPtr> samples(want.size());
  while (av_read_frame(in->format.get(), packet.get()) >= 0) {
    if (packet->stream_index == in->stream)
      for (size_t i = 0; i < want.size(); ++i)
        if (packet->pts == want[i] && !samples[i]) samples[i].reset(av_packet_clone(packet.get()));
    av_packet_unref(packet.get());
  }
  AVCodecContext* decoder = in->decoder.get();
  auto decodeAlone = [&](const AVPacket* sample) -> std::optional<int64_t> {
    if (avcodec_send_packet(decoder, sample) < 0 || avcodec_send_packet(decoder, nullptr) < 0)
      return std::nullopt;
    std::optional<int64_t> pts;
    while (avcodec_receive_frame(decoder, frame.get()) == 0) {
      if (!pts) pts = frame->pts;
      av_frame_unref(frame.get());
    }
    avcodec_flush_buffers(decoder);
    return pts;
  };
  if (want.empty() || !samples[0] || decodeAlone(samples[0].get()) != want[0]) {
    std::fprintf(stderr, "%s: the peer could not decode a sample alone\n", path.c_str());
    return 1;
  }
  const double cpuStart = OwnCpuSeconds();
  const auto start = Clock::now();
  for (size_t i = 0; i < want.size(); ++i) {
    if (!samples[i] || decodeAlone(samples[i].get()) != want[i]) {
      std::fprintf(stderr, "%s: frame %d did not decode alone\n", path.c_str(), frames[i]);
      return 1;
    }
  }
  const double seconds = Seconds(start);
  const double cpu = OwnCpuSeconds() - cpuStart;
  return dprintf(out, "%zu %.6f %.6f\n", frames.size(), seconds, cpu) > 0 ? 0 : 1;
}

// Longer than any run of the peer takes on a busy machine; past it the peer
// is taken to hang and is killed, and the run fails.
constexpr auto kPeerLimit = std::chrono::minutes(10);

// The peer reads `frames` in a child process of its own: its CPU time
// (getrusage in the child) then counts its own threads alone, not the bench's,
// it starts with a fresh heap as the helper does, and a peer that hangs is
// killed rather than stopping the bench.
std::optional<Run> PeerRead(const std::string& movie, const std::vector<int>& frames,
                            bool alone = false) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // Nothing buffered is written twice by the child.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    // _exit: the parent's objects, its temporary folder among them, are not
    // the child's to destroy.
    _exit(alone ? PeerAlone(movie, frames, fds[1]) : PeerJumps(movie, frames, fds[1]));
  }
  close(fds[1]);
  std::string text;
  bool hung = false;
  const auto deadline = Clock::now() + kPeerLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fds[0], POLLIN, 0};
    const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      hung = true;
      break;
    }
    char buffer[256];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  if (hung) {
    std::fprintf(stderr, "%s: the peer ran past its limit and was killed\n", movie.c_str());
    kill(pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (hung || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  Run run;
  if (std::sscanf(text.c_str(), "%d %lf %lf", &run.frames, &run.seconds, &run.cpu) != 3 ||
      run.frames != static_cast<int>(frames.size()))
    return std::nullopt;
  return run;
}

struct Options {
  int frames = 240;
  int rounds = 5;
  int longFrames = 10000;
  std::string only;
  std::string row;  // only the rows whose name holds this
};

bool Wanted(const Options& o, const std::string& name) {
  return o.row.empty() || name.find(o.row) != std::string::npos;
}

std::vector<int> Range(int from, int to, int step) {
  std::vector<int> v;
  for (int n = from; step > 0 ? n < to : n > to; n += step) v.push_back(n);
  return v;
}

// `count` different frames of `frames` in random order (all of them when there
// are fewer): a frame read again would come from the helper's frame cache,
// not from a jump.
std::vector<int> RandomFrames(int count, int frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int> v = Range(0, frames, 1);
  std::shuffle(v.begin(), v.end(), rng);
  v.resize(std::min(v.size(), static_cast<size_t>(count)));
  return v;
}

bool Make(const std::string& path, const Movie& m, int frames) {
  std::vector<std::string> args = mh::testing::TestPicture(m.width, m.height, 25, frames);
  args.insert(args.end(), m.encode.begin(), m.encode.end());
  if (mh::testing::MakeMovie(path, args)) return true;
  std::fprintf(stderr, "could not make %s\n", m.file);
  return false;
}

std::string Ratio(const std::vector<double>& r) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", Median(r),
                *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
  return text;
}

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                                        "yuv420p", "-bf", "2"};

std::vector<std::string> With(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Sequential reading, every row of the table.
int Sequential(const Options& o, const mh::testing::TempDir& dir, const std::string& script) {
  const std::vector<std::string> uyvy = {"-pix_fmt", "uyvy422"};
  const std::vector<Movie> movies = {
      {"ProRes 422 HQ 1080p -> 'v210'",
       {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"}, "prores.mov",
       {"-c:v", "v210"}, Code("v210")},
      {"ProRes 4444 1080p -> 'b64a'",
       {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le"}, "prores4444.mov",
       {"-pix_fmt", "rgba64be"}, Code("b64a")},
      {"ProRes 422 HQ 4K -> 'v210'",
       {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"}, "prores-4k.mov",
       {"-c:v", "v210"}, Code("v210"), 3840, 2160},
      {"ProRes 4444 4K -> 'b64a'",
       {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le"}, "prores4444-4k.mov",
       {"-pix_fmt", "rgba64be"}, Code("b64a"), 3840, 2160},
      {"DNxHR HQ 1080p -> '2vuy'",
       {"-c:v", "dnxhd", "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p"}, "dnxhr.mov", uyvy,
       Code("2vuy")},
      {"'v210' 1080p -> 'v210'", {"-c:v", "v210"}, "v210.mov", {"-c:v", "v210"}, Code("v210")},
      {"'2vuy' 1080p -> '2vuy'", {"-c:v", "rawvideo", "-pix_fmt", "uyvy422", "-tag:v", "2vuy"},
       "2vuy.mov", uyvy, Code("2vuy")},
      {"H.264 1080p -> '2vuy'", With(kH264, {"-g", "48"}), "h264.mov", uyvy, Code("2vuy")},
      {"H.264 4K -> '2vuy'", With(kH264, {"-g", "50"}), "h264-4k.mov", uyvy, Code("2vuy"), 3840,
       2160},
      // 4:2:0 with its chroma interpolated between rows into a 4:2:2 layout
      // deeper than the decoder's, and into RGB.
      {"H.264 10-bit 1080p -> 'v210'",
       {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p10le", "-bf", "2", "-g", "48"},
       "h264-10.mov", {"-c:v", "v210"}, Code("v210")},
  };
  std::printf("Sequential, %d frames, median of %d alternating rounds (range)\n", o.frames,
              o.rounds);
  std::printf("%-32s %8s %20s %20s %20s %16s %9s\n", "movie -> layout", "fps",
              "helper/ffmpeg", "helper/decoder", "decoder/ffmpeg", "CPU/frame h/ff", "peak MiB");
  for (const Movie& m : movies) {
    if (!Wanted(o, m.name)) continue;
    const std::string path = dir.File(m.file);
    if (!Make(path, m, o.frames)) return 1;
    const std::vector<int> all = Range(0, o.frames, 1);
    std::vector<double> fps, vsFfmpeg, vsDecoder, decoderVsFfmpeg, cpu, peak;
    for (int r = 0; r < o.rounds; ++r) {
      std::optional<Run> h, f, d;
      // The order rotates, so that no peer always runs after the same one.
      for (int k = 0; k < 3; ++k) {
        switch ((r + k) % 3) {
          case 0: h = HelperRead(path, all, m.delivered); break;
          case 1: f = FfmpegRead(path, m.peerOut, o.frames); break;
          case 2: d = PyAvRead(script, path); break;
        }
      }
      if (!h || !f || !d || d->frames != o.frames) {
        std::fprintf(stderr, "%s: a run failed\n", m.name);
        return 1;
      }
      fps.push_back(h->frames / h->seconds);
      vsFfmpeg.push_back(f->seconds / h->seconds);
      vsDecoder.push_back(d->seconds / h->seconds);
      decoderVsFfmpeg.push_back(f->seconds / d->seconds);
      cpu.push_back(h->cpu / f->cpu);
      peak.push_back(h->peakMiB);
    }
    std::printf("%-32s %8.1f %20s %20s %20s %16s %9.0f\n", m.name, Median(fps),
                Ratio(vsFfmpeg).c_str(), Ratio(vsDecoder).c_str(), Ratio(decoderVsFfmpeg).c_str(),
                Ratio(cpu).c_str(), Median(peak));
    std::fflush(stdout);
  }
  return 0;
}

// A movie of `piece` played again without re-encoding until it has at least
// `keys` key frames; its key frames, or nothing.
std::optional<std::vector<int>> MakeLooped(const std::string& path, const std::string& piece,
                                           int keys) {
  const std::optional<Timeline> once = MovieTimeline(piece);
  if (!once || once->keyFrames.empty()) return std::nullopt;
  const int pieceKeys = static_cast<int>(once->keyFrames.size());
  const int loops = (keys + pieceKeys - 1) / pieceKeys;
  if (!mh::testing::MakeMovie(path, {"-stream_loop", std::to_string(loops - 1), "-i", piece,
                                     "-c", "copy"}))
    return std::nullopt;
  const std::optional<Timeline> looped = MovieTimeline(path);
  if (!looped) return std::nullopt;
  return looped->keyFrames;
}

// Jumps: random frames, key frames and reading backwards against the
// libavcodec reader, and a random frame of an intra-only movie against its
// sequential cost.
int Jumps(const Options& o, const mh::testing::TempDir& dir) {
  const int n = o.frames;
  const Movie h1080{"", With(kH264, {"-g", "48"}), "jump-h264.mov", {}, Code("2vuy")};
  const Movie h4k{"", With(kH264, {"-g", "50"}), "jump-h264-4k.mov", {}, Code("2vuy"), 3840, 2160};
  const Movie prores{"", {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"},
                     "jump-prores.mov", {}, Code("v210")};
  for (const Movie* m : {&h1080, &h4k, &prores})
    if (!Make(dir.File(m->file), *m, n)) return 1;
  // The fixed cost of a jump: every target is a key frame, so nothing but
  // the target needs decoding. All different (the helper's frame cache), so
  // the 1080p movie is played again until it has enough key frames.
  const std::string keysFile = "jump-h264-keys.mov";
  std::optional<std::vector<int>> keys = MakeLooped(dir.File(keysFile), dir.File(h1080.file), 50);
  if (!keys) {
    std::fprintf(stderr, "could not make %s\n", keysFile.c_str());
    return 1;
  }
  std::shuffle(keys->begin(), keys->end(), std::mt19937(4));
  keys->resize(std::min(keys->size(), size_t{50}));

  struct Case {
    std::string name;
    std::string file;
    uint32_t delivered;
    std::vector<int> frames;
    bool keysOnly = false;   // every target is a key frame: the decode-alone peer too
    bool intraOnly = false;
  };
  const auto count = [](const std::vector<int>& frames) { return std::to_string(frames.size()); };
  // Random frames anywhere in the movie, and backwards from the last frame:
  // frames near the end are read from a decoder drained at the end of the
  // file.
  const std::vector<int> random1080 = RandomFrames(50, n, 1);
  const std::vector<int> random4k = RandomFrames(50, n, 2);
  const std::vector<int> backwards = Range(n - 1, std::max(n - 101, -1), -1);
  const std::vector<int> randomProres = RandomFrames(50, n, 3);
  const std::vector<Case> cases = {
      {"H.264 1080p, " + count(random1080) + " random frames", h1080.file, h1080.delivered,
       random1080},
      {"H.264 1080p, " + count(*keys) + " key frames", keysFile, h1080.delivered, *keys, true},
      {"H.264 4K (GOP 50), " + count(random4k) + " random frames", h4k.file, h4k.delivered,
       random4k},
      {"H.264 4K (GOP 50), " + count(backwards) + " frames backwards", h4k.file, h4k.delivered,
       backwards},
      {"ProRes 422 HQ 1080p, " + count(randomProres) + " random frames", prores.file,
       prores.delivered, randomProres, true, true},
  };
  std::printf("\nJumps, ms per frame, median of %d alternating rounds (range)\n", o.rounds);
  std::printf("%-42s %8s %8s %20s %20s %8s %8s %20s %9s\n", "frames read", "helper", "lavc",
              "helper/lavc", "CPU/frame h/lavc", "warm", "alone", "warm/alone", "peak MiB");
  // An intra-only movie's random frames against the same movie read in
  // order by the helper, in the same rounds: the load moves too much between
  // the sequential table and this one for their times to be compared.
  std::vector<double> inOrderMs, randomVsInOrder, aloneVsInOrder;
  for (const Case& c : cases) {
    if (!Wanted(o, c.name)) continue;
    const std::string path = dir.File(c.file);
    std::vector<double> helperMs, peerMs, ratio, cpu, warmMs, aloneMs, vsAlone, peak;
    const int runs = c.intraOnly ? 4 : c.keysOnly ? 3 : 2;
    for (int r = 0; r < o.rounds; ++r) {
      std::optional<Run> h, p, a, s;
      for (int k = 0; k < runs; ++k) {
        switch ((r + k) % runs) {
          case 0: h = HelperRead(path, c.frames, c.delivered); break;
          case 1: p = PeerRead(path, c.frames); break;
          case 2: a = PeerRead(path, c.frames, true); break;
          case 3: s = HelperRead(path, Range(0, n, 1), c.delivered); break;
        }
      }
      if (!h || !p || (c.keysOnly && !a) || (c.intraOnly && (!s || s->frames < 2))) {
        std::fprintf(stderr, "%s: a run failed\n", c.name.c_str());
        return 1;
      }
      helperMs.push_back(1000 * h->seconds / h->frames);
      peerMs.push_back(1000 * p->seconds / p->frames);
      ratio.push_back(helperMs.back() / peerMs.back());
      cpu.push_back((h->cpu / h->frames) / (p->cpu / p->frames));
      peak.push_back(h->peakMiB);
      if (a && h->frames > 1) {
        // Both warm: the helper's open and first frame are left out, as the
        // peer's open and first sample are.
        warmMs.push_back(1000 * h->warmSeconds / (h->frames - 1));
        aloneMs.push_back(1000 * a->seconds / a->frames);
        vsAlone.push_back(warmMs.back() / aloneMs.back());
      }
      if (s && !warmMs.empty()) {
        inOrderMs.push_back(1000 * s->warmSeconds / (s->frames - 1));
        randomVsInOrder.push_back(warmMs.back() / inOrderMs.back());
        aloneVsInOrder.push_back(aloneMs.back() / inOrderMs.back());
      }
    }
    char warm[16] = "-", alone[16] = "-";
    if (!aloneMs.empty()) {
      std::snprintf(warm, sizeof warm, "%.2f", Median(warmMs));
      std::snprintf(alone, sizeof alone, "%.2f", Median(aloneMs));
    }
    std::printf("%-42s %8.2f %8.2f %20s %20s %8s %8s %20s %9.0f\n", c.name.c_str(),
                Median(helperMs), Median(peerMs), Ratio(ratio).c_str(), Ratio(cpu).c_str(), warm,
                alone, vsAlone.empty() ? "-" : Ratio(vsAlone).c_str(), Median(peak));
    std::fflush(stdout);
    if (c.intraOnly && !inOrderMs.empty()) {
      // The decoder alone given the one sample is the least a random frame
      // can cost, so its own ratio to the in-order cost is the floor of the
      // helper's.
      std::printf("%s, warm: a random frame %.2f ms, read in order %.2f ms a frame; random ÷ in "
                  "order %s, the decoder alone given the sample ÷ in order %s\n",
                  c.name.c_str(), Median(warmMs), Median(inOrderMs),
                  Ratio(randomVsInOrder).c_str(), Ratio(aloneVsInOrder).c_str());
      inOrderMs.clear();
      randomVsInOrder.clear();
      aloneVsInOrder.clear();
    }
  }
  return 0;
}

// A long read: the helper's resident memory every 1000 frames.
int LongRead(const Options& o, const mh::testing::TempDir& dir) {
  // A short H.264 movie repeated without re-encoding.
  const int piece = 250;
  const std::string shortPath = dir.File("long-piece.mov");
  const std::string path = dir.File("long.mov");
  const Movie m{"", With(kH264, {"-g", "50"}), "long-piece.mov", {}, Code("2vuy")};
  if (!Make(shortPath, m, piece)) return 1;
  const int loops = (o.longFrames + piece - 1) / piece;
  if (!mh::testing::MakeMovie(path, {"-stream_loop", std::to_string(loops - 1), "-i", shortPath,
                                     "-c", "copy"})) {
    std::fprintf(stderr, "could not make the long movie\n");
    return 1;
  }
  std::printf("\nLong read: %d frames of H.264 1080p -> '2vuy', resident MiB every 1000 frames\n",
              loops * piece);
  std::vector<double> rss;
  auto run = HelperRead(path, Range(0, loops * piece, 1), Code("2vuy"), [&](int done, pid_t pid) {
    if (done % 1000 == 0) rss.push_back(ProcessMemory(pid, "VmRSS:"));
  });
  if (!run) return 1;
  for (double v : rss) std::printf(" %.0f", v);
  std::printf("\npeak %.0f MiB, %.1f fps\n", run->peakMiB, run->frames / run->seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // A flag without its value, or a section that does not exist, is a mistake
  // rather than a run of everything or of nothing.
  bool good = true;
  for (int i = 1; good && i < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!value) good = false;
    else if (flag == "--frames") o.frames = std::max(std::atoi(value), 2);
    else if (flag == "--rounds") o.rounds = std::max(std::atoi(value), 1);
    else if (flag == "--long") o.longFrames = std::max(std::atoi(value), 1000);
    else if (flag == "--only") {
      o.only = value;
      good = o.only == "seq" || o.only == "jump" || o.only == "long";
    } else if (flag == "--row") o.row = value;
    else if (flag == "--helper") gHelper = value;
    else good = false;
  }
  if (!good) {
    std::fprintf(stderr,
                 "usage: %s [--frames N] [--rounds R] [--long N] [--only seq|jump|long] "
                 "[--row TEXT] [--helper PATH]\n"
                 "  --row: only the rows whose name holds TEXT\n"
                 "  seq:  the helper against the ffmpeg command and the decoder alone (PyAV)\n"
                 "  jump: the helper against a frame-accurate reader on libavformat and\n"
                 "        libavcodec (seek, flush, decode to the frame; no conversion)\n"
                 "  long: the helper's resident memory along a long read\n",
                 argv[0]);
    return 2;
  }
  mh::testing::TempDir dir;
  const std::string script = dir.File("decode.py");
  std::ofstream(script) << kPyAv;
  if (o.only.empty() || o.only == "seq")
    if (const int rc = Sequential(o, dir, script); rc != 0) return rc;
  if (o.only.empty() || o.only == "jump")
    if (const int rc = Jumps(o, dir); rc != 0) return rc;
  if (o.only.empty() || o.only == "long")
    if (const int rc = LongRead(o, dir); rc != 0) return rc;
  return 0;
}
