// Reading movies through the helper as a host does (rdfr, look the surface up,
// read every byte of it), against peers in the same run:
//   - the ffmpeg command decoding the same file into the same pixel layout;
//   - the decoder alone (PyAV: libavcodec with frame and slice threads, no
//     conversion, frames not touched);
//   - for jumps, PyAV seeking to the key frame before each frame and decoding
//     forward to it, as a frame-accurate reader does.
// Every measurement is the median of alternating rounds (the machine is shared).
//
//   build/bench_read [--frames N] [--rounds R] [--long N] [--only seq|jump|long]
//                    [--helper PATH]
//
// --helper names another helper binary to measure (an older build, say).
//
// Sequential table: fps of the helper, helper ÷ ffmpeg and helper ÷ decoder as
// speed ratios (above 1.0: the helper is faster; median and range of the
// rounds), the helper's CPU per frame ÷ the ffmpeg command's (below 1.0: the
// helper uses less) and the helper's peak resident memory.
// Jumps: ms per frame, helper ÷ PyAV (below 1.0: the helper is faster), and a
// random frame of an intra-only movie against its sequential cost.
// Long read: resident memory of the helper every 1000 frames of a long read.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The decoder alone, through PyAV. Modes:
//   seq PATH          decode every frame; prints "<frames> <seconds>"
//   seek PATH N...    for each frame number (display order) seek to the key
//                     frame at or before it and decode to it; prints
//                     "<frames> <seconds>"
// Timing starts before the open, as the helper's and ffmpeg's do.
constexpr const char kPyAv[] = R"PY(
import sys, time, av
mode, path = sys.argv[1], sys.argv[2]
start = time.perf_counter()
c = av.open(path)
s = c.streams.video[0]
s.thread_type = "AUTO"
if mode == "seq":
    n = 0
    for f in c.decode(s):
        n += 1
    print(n, time.perf_counter() - start)
else:
    targets = [int(a) for a in sys.argv[3:]]
    scan = time.perf_counter()
    pts = sorted(p.pts for p in c.demux(s) if p.pts is not None)
    scan = time.perf_counter() - scan  # the helper knows its frames from the tables
    cc = s.codec_context
    n = 0
    for t in targets:
        want = pts[t]
        c.seek(want, backward=True, any_frame=False, stream=s)
        # Packets by hand: leaving PyAV's decode generator early and seeking
        # can hang its frame threads.
        found = None
        for p in c.demux(s):
            for f in cc.decode(p):
                if f.pts is not None and f.pts >= want:
                    found = f.pts
                    break
            if found is not None:
                break
        if found != want:
            sys.exit("frame %d: landed on pts %s, not %d" % (t, found, want))
        n += 1
    print(n, time.perf_counter() - start - scan)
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
  }
  Run run;
  run.seconds = Seconds(start);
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
  run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.peakMiB = double(usage.ru_maxrss) / 1024.0;
  return run;
}

// PyAV in `mode` ("seq", or "seek" with frame numbers); its own timing.
std::optional<Run> PyAvRead(const std::string& script, const std::string& movie,
                            const std::string& mode, const std::vector<int>& frames) {
  // Debian's own interpreter, which python3-av installs into.
  std::string command = "/usr/bin/python3 " + script + " " + mode + " '" + movie + "'";
  if (mode == "seek")
    for (int n : frames) command += " " + std::to_string(n);
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  Run run;
  const int got = std::fscanf(p, "%d %lf", &run.frames, &run.seconds);
  if (pclose(p) != 0 || got != 2) return std::nullopt;
  if (mode == "seek" && run.frames != static_cast<int>(frames.size())) return std::nullopt;
  return run;
}

struct Options {
  int frames = 240;
  int rounds = 5;
  int longFrames = 10000;
  std::string only;
};

std::vector<int> Range(int from, int to, int step) {
  std::vector<int> v;
  for (int n = from; step > 0 ? n < to : n > to; n += step) v.push_back(n);
  return v;
}

std::vector<int> RandomFrames(int count, int frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, frames - 1);
  std::vector<int> v(static_cast<size_t>(count));
  for (int& n : v) n = pick(rng);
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
int Sequential(const Options& o, const mh::testing::TempDir& dir, const std::string& script,
               std::vector<double>* sequentialMs) {
  const std::vector<std::string> uyvy = {"-pix_fmt", "uyvy422"};
  const std::vector<Movie> movies = {
      {"ProRes 422 HQ 1080p -> 'v210'",
       {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"}, "prores.mov",
       {"-c:v", "v210"}, Code("v210")},
      {"ProRes 4444 1080p -> 'b64a'",
       {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le"}, "prores4444.mov",
       {"-pix_fmt", "rgba64be"}, Code("b64a")},
      {"DNxHR HQ 1080p -> '2vuy'",
       {"-c:v", "dnxhd", "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p"}, "dnxhr.mov", uyvy,
       Code("2vuy")},
      {"'v210' 1080p -> 'v210'", {"-c:v", "v210"}, "v210.mov", {"-c:v", "v210"}, Code("v210")},
      {"'2vuy' 1080p -> '2vuy'", {"-c:v", "rawvideo", "-pix_fmt", "uyvy422", "-tag:v", "2vuy"},
       "2vuy.mov", uyvy, Code("2vuy")},
      {"H.264 1080p -> '2vuy'", With(kH264, {"-g", "48"}), "h264.mov", uyvy, Code("2vuy")},
      {"H.264 4K -> '2vuy'", With(kH264, {"-g", "50"}), "h264-4k.mov", uyvy, Code("2vuy"), 3840,
       2160},
  };
  std::printf("Sequential, %d frames, median of %d alternating rounds (range)\n", o.frames,
              o.rounds);
  std::printf("%-32s %8s %20s %20s %16s %9s\n", "movie -> layout", "fps",
              "helper/ffmpeg", "helper/decoder", "CPU/frame h/ff", "peak MiB");
  for (const Movie& m : movies) {
    const std::string path = dir.File(m.file);
    if (!Make(path, m, o.frames)) return 1;
    const std::vector<int> all = Range(0, o.frames, 1);
    std::vector<double> fps, vsFfmpeg, vsDecoder, cpu, peak;
    for (int r = 0; r < o.rounds; ++r) {
      std::optional<Run> h, f, d;
      // The order rotates, so that no peer always runs after the same one.
      for (int k = 0; k < 3; ++k) {
        switch ((r + k) % 3) {
          case 0: h = HelperRead(path, all, m.delivered); break;
          case 1: f = FfmpegRead(path, m.peerOut, o.frames); break;
          case 2: d = PyAvRead(script, path, "seq", {}); break;
        }
      }
      if (!h || !f || !d || d->frames != o.frames) {
        std::fprintf(stderr, "%s: a run failed\n", m.name);
        return 1;
      }
      fps.push_back(h->frames / h->seconds);
      vsFfmpeg.push_back(f->seconds / h->seconds);
      vsDecoder.push_back(d->seconds / h->seconds);
      cpu.push_back(h->cpu / f->cpu);
      peak.push_back(h->peakMiB);
    }
    std::printf("%-32s %8.1f %20s %20s %16s %9.0f\n", m.name, Median(fps), Ratio(vsFfmpeg).c_str(),
                Ratio(vsDecoder).c_str(), Ratio(cpu).c_str(), Median(peak));
    std::fflush(stdout);
    sequentialMs->push_back(1000.0 / Median(fps));
  }
  return 0;
}

// Jumps: random frames and reading backwards against PyAV, and a random frame
// of an intra-only movie against its sequential cost.
int Jumps(const Options& o, const mh::testing::TempDir& dir, const std::string& script,
          double proresSequentialMs) {
  struct Case {
    const char* name;
    Movie movie;
    std::vector<int> frames;
  };
  const int n = o.frames;
  const Movie h1080{"", With(kH264, {"-g", "48"}), "jump-h264.mov", {}, Code("2vuy")};
  const Movie h4k{"", With(kH264, {"-g", "50"}), "jump-h264-4k.mov", {}, Code("2vuy"), 3840, 2160};
  const Movie prores{"", {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"},
                     "jump-prores.mov", {}, Code("v210")};
  // Random frames before the last GOP, for the same reason as below.
  const int early = std::max(n - 50, 2);
  const std::vector<Case> cases = {
      {"H.264 1080p, 50 random frames", h1080, RandomFrames(50, early, 1)},
      {"H.264 4K (GOP 50), 50 random frames", h4k, RandomFrames(50, early, 2)},
      // Backwards from a GOP before the end: PyAV's frame threads can hang when
      // a drained decoder is flushed by a seek.
      {"H.264 4K (GOP 50), 100 frames backwards", h4k,
       Range(std::max(n - 51, 0), std::max(n - 151, -1), -1)},
      {"ProRes 422 HQ 1080p, 50 random frames", prores, RandomFrames(50, early, 3)},
  };
  std::printf("\nJumps, ms per frame, median of %d alternating rounds (range)\n", o.rounds);
  std::printf("%-42s %10s %10s %20s\n", "frames read", "helper", "PyAV", "helper/PyAV");
  std::string made;
  double proresRandomMs = 0;
  for (const Case& c : cases) {
    const std::string path = dir.File(c.movie.file);
    if (made.find(c.movie.file) == std::string::npos) {
      if (!Make(path, c.movie, n)) return 1;
      made += std::string(c.movie.file) + " ";
    }
    std::vector<double> helperMs, peerMs, ratio;
    for (int r = 0; r < o.rounds; ++r) {
      std::optional<Run> h, p;
      for (int k = 0; k < 2; ++k) {
        if ((r + k) % 2 == 0) h = HelperRead(path, c.frames, c.movie.delivered);
        else p = PyAvRead(script, path, "seek", c.frames);
      }
      if (!h || !p) {
        std::fprintf(stderr, "%s: a run failed\n", c.name);
        return 1;
      }
      helperMs.push_back(1000 * h->seconds / h->frames);
      peerMs.push_back(1000 * p->seconds / p->frames);
      ratio.push_back(helperMs.back() / peerMs.back());
    }
    std::printf("%-42s %10.2f %10.2f %20s\n", c.name, Median(helperMs), Median(peerMs),
                Ratio(ratio).c_str());
    std::fflush(stdout);
    if (&c == &cases.back()) proresRandomMs = Median(helperMs);
  }
  if (proresSequentialMs > 0)
    std::printf("ProRes 422 HQ 1080p: a random frame %.2f ms, in order %.2f ms: %.2fx\n",
                proresRandomMs, proresSequentialMs, proresRandomMs / proresSequentialMs);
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
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--frames") o.frames = std::max(std::atoi(argv[i + 1]), 2);
    else if (flag == "--rounds") o.rounds = std::max(std::atoi(argv[i + 1]), 1);
    else if (flag == "--long") o.longFrames = std::max(std::atoi(argv[i + 1]), 1000);
    else if (flag == "--only") o.only = argv[i + 1];
    else if (flag == "--helper") gHelper = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--frames N] [--rounds R] [--long N] [--only seq|jump|long] "
                   "[--helper PATH]\n",
                   argv[0]);
      return 2;
    }
  }
  mh::testing::TempDir dir;
  const std::string script = dir.File("decode.py");
  std::ofstream(script) << kPyAv;
  std::vector<double> sequentialMs;
  if (o.only.empty() || o.only == "seq")
    if (const int rc = Sequential(o, dir, script, &sequentialMs); rc != 0) return rc;
  if (o.only.empty() || o.only == "jump")
    if (const int rc = Jumps(o, dir, script, sequentialMs.empty() ? 0 : sequentialMs.front());
        rc != 0)
      return rc;
  if (o.only.empty() || o.only == "long")
    if (const int rc = LongRead(o, dir); rc != 0) return rc;
  return 0;
}
