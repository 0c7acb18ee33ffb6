// Writing 1920x1080 frames from host surfaces through the helper (wrfr), as a
// host does it, against the ffmpeg command encoding the same raw frames with
// the same encoder and settings, in the same run; then the two ProRes
// encoders (the plain codes and ':fast') side by side on the same frames:
// PSNR, bytes and speed.
//
//   build/bench_write [frames] [rounds]
//   build/bench_write --memory [frames]
//
// Rounds alternate between the two; medians are compared. The host fills one
// of three surfaces of its own with each frame (a copy from memory, as a
// renderer writes its output) and sends wrfr; the helper's time runs from its
// start to the finished file, ffmpeg's from its start to its exit (reading its
// input from the page cache). Ratios above 1.0 mean the helper is faster.
// CPU is user + system time of the process per frame; memory the peak
// resident size of the process.
//
// --memory writes `frames` frames (3000 unless given) of ProRes 422 HQ and
// prints the helper's peak resident size after each tenth: flat means bounded.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client/Client.h"
#include "platform/surface/Surface.h"
#include "platform/surface/SurfaceFormat.h"
#include "../tests/e2e/Movies.h"

namespace {

using Clock = std::chrono::steady_clock;
using mh::client::Client;

constexpr int kWidth = 1920, kHeight = 1080;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Run {
  double seconds = 0;
  double cpuSeconds = 0;
  long peakKb = 0;
};

double CpuOf(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Runs a command to its end; its own CPU time and peak memory.
bool Spawn(const std::vector<std::string>& argv, Run* run) {
  const auto start = Clock::now();
  rusage usage{};
  if (!mh::testing::RunQuietly(argv, &usage)) return false;
  run->seconds = Seconds(start);
  run->cpuSeconds = CpuOf(usage);
  run->peakKb = usage.ru_maxrss;
  return true;
}

// A "Vm...:" figure of /proc/<pid>/status, in KiB: VmHWM the peak resident
// size, VmRSS the present one.
long StatusKbOf(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return 0;
}
long PeakKbOf(pid_t pid) { return StatusKbOf(pid, "VmHWM"); }

long CpuTicksOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    const size_t next = text.find(' ', at);
    fields.push_back(text.substr(at, next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  return fields.size() > 12 ? std::atol(fields[11].c_str()) + std::atol(fields[12].c_str()) : 0;
}

struct Case {
  const char* name;
  uint32_t layout;          // what the host hands over
  const char* rawFile;
  std::vector<std::string> makeRaw;  // ffmpeg output arguments for the raw frames
  std::vector<std::string> peerIn;   // ffmpeg input arguments reading them
  const char* codec;        // the helper's codec text
  int32_t dataRate;         // bytes per second
  std::vector<std::string> peerOut;  // the same encoder and settings for ffmpeg
};

// The helper writes `frames` frames cycled from `raw` (frames of `frameBytes`).
bool HelperWrite(const Case& c, const std::vector<uint8_t>& raw, size_t frameBytes, int rowBytes,
                 int frames, const std::string& out, Run* run, bool memory) {
  const auto start = Clock::now();
  Client helper;
  if (!helper.Start(MOVIE_HELPER_BINARY)) return false;
  const pid_t pid = helper.process().pid();
  auto opened = helper.OpenWrite(out, kWidth, kHeight, 25, c.codec, c.dataRate, 30);
  if (!opened || !opened->ok) return false;
  std::vector<std::shared_ptr<mh::Surface>> surfaces;
  for (int i = 0; i < 3; ++i) {
    surfaces.push_back(Client::CreateSurface(kWidth, kHeight, uint32_t(rowBytes), c.layout));
    if (!surfaces.back()) return false;
  }
  const size_t unique = raw.size() / frameBytes;
  for (int n = 0; n < frames; ++n) {
    mh::Surface& s = *surfaces[size_t(n) % surfaces.size()];
    std::memcpy(s.data(), raw.data() + (size_t(n) % unique) * frameBytes, frameBytes);
    auto written = helper.WriteFrame(n, s.id());
    if (!written || !written->has_value()) return false;
    if (memory && (n + 1) % (frames / 10) == 0)
      std::printf("  %5d frames: helper resident %ld MiB, peak %ld MiB\n", n + 1,
                  StatusKbOf(pid, "VmRSS") / 1024, PeakKbOf(pid) / 1024);
  }
  helper.Close();
  if (!helper.Version()) return false;  // clof has run: the file is complete
  run->peakKb = PeakKbOf(pid);
  run->cpuSeconds = double(CpuTicksOf(pid)) / double(sysconf(_SC_CLK_TCK));
  helper.Stop();
  run->seconds = Seconds(start);
  return true;
}

bool ReadAll(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !bytes->empty();
}

// Each plane's samples of yuv422p10le frames, one after another.
double Psnr10(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t n = std::min(a.size(), b.size()) / 2;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[2 * i] | a[2 * i + 1] << 8) - double(b[2 * i] | b[2 * i + 1] << 8);
    sum += d * d;
  }
  return sum == 0 || n == 0 ? 99 : 10 * std::log10(1023.0 * 1023.0 * double(n) / sum);
}

// The frames of `movie` as the ffmpeg command decodes them into yuv422p10le.
bool DecodeTo10Bit(const std::vector<std::string>& input, const std::string& out,
                   std::vector<uint8_t>* frames) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "yuv422p10le", out});
  return mh::testing::RunQuietly(argv) && ReadAll(out, frames);
}

// The two ProRes encoders on the same 'v210' frames through the helper, each
// profile, on the test pattern and on the pattern with film grain (prores_ks
// keeps to each profile's data rate; prores spends what the picture needs):
// PSNR against the frames and bytes written, with the helper's speed from the
// rows above.
int CompareProResEncoders(const mh::testing::TempDir& dir, const std::string& size, int unique,
                          const std::map<std::string, double>& speed) {
  std::printf("\nProRes encoders on the same %d frames, through the helper\n", unique);
  std::printf("%-26s %12s %12s %12s %12s %9s %9s\n", "frames, profile", "ks PSNR", "fast PSNR",
              "ks MB", "fast MB", "bytes x", "speed x");
  const struct {
    const char* name;
    const char* file;
    const char* noise;  // appended to the test pattern, or empty
  } pictures[] = {{"pattern", "frames.v210", ""}, {"grain", "grain.v210", ",noise=alls=12:allf=t"}};
  for (const auto& picture : pictures) {
    const std::string rawPath = dir.File(picture.file);
    if (*picture.noise &&
        !mh::testing::MakeMovie(rawPath, {"-f", "lavfi", "-i",
                                          "testsrc2=size=" + size + ":rate=25" + picture.noise,
                                          "-frames:v", std::to_string(unique), "-c:v", "v210",
                                          "-f", "rawvideo"})) {
      std::fprintf(stderr, "could not make the frames with grain\n");
      return 1;
    }
    std::vector<uint8_t> raw, source;
    const std::vector<std::string> rawInput = {"-f", "v210", "-s", size, "-r", "25", "-i", rawPath};
    if (!ReadAll(rawPath, &raw) || !DecodeTo10Bit(rawInput, dir.File("source.yuv"), &source)) {
      std::fprintf(stderr, "could not read the 'v210' frames back\n");
      return 1;
    }
    const size_t frameBytes = raw.size() / size_t(unique);
    for (const char* code : {"apch", "apcn", "apcs", "apco"}) {
      double psnr[2] = {}, megabytes[2] = {};
      for (int fast = 0; fast < 2; ++fast) {
        const std::string codec = std::string(code) + (fast ? ":fast" : "");
        const std::string out = dir.File("encoders.mov");
        Case c{code, mh::PixelFormatCode("v210"), "", {}, {}, codec.c_str(), 0, {}};
        Run run;
        std::vector<uint8_t> back;
        if (!HelperWrite(c, raw, frameBytes, int(frameBytes / kHeight), unique, out, &run, false) ||
            !DecodeTo10Bit({"-i", out}, dir.File("back.yuv"), &back)) {
          std::printf("%-26s a run failed\n", codec.c_str());
          return 1;
        }
        psnr[fast] = Psnr10(back, source);
        std::ifstream file(out, std::ios::binary | std::ios::ate);
        megabytes[fast] = double(file.tellg()) / 1e6;
      }
      const auto fastSpeed = speed.find(std::string(code) + ":fast");
      const auto ksSpeed = speed.find(code);
      char speedRatio[16] = "-";
      if (*picture.noise == 0 && fastSpeed != speed.end() && ksSpeed != speed.end())
        std::snprintf(speedRatio, sizeof speedRatio, "%.2f", fastSpeed->second / ksSpeed->second);
      const std::string row = std::string(picture.name) + ", " + code;
      std::printf("%-26s %9.2f dB %9.2f dB %12.1f %12.1f %9.2f %9s\n", row.c_str(), psnr[0],
                  psnr[1], megabytes[0], megabytes[1], megabytes[1] / megabytes[0], speedRatio);
    }
  }
  std::printf("ks is prores_ks (the plain code), fast libavcodec's prores (':fast'); bytes x and "
              "speed x are fast / ks, speed from the rows above\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool memory = argc > 1 && std::string(argv[1]) == "--memory";
  const int argBase = memory ? 2 : 1;
  const int frames = argc > argBase ? std::atoi(argv[argBase]) : (memory ? 3000 : 120);
  const int rounds = !memory && argc > argBase + 1 ? std::atoi(argv[argBase + 1]) : 5;
  const int unique = std::min(frames, 50);
  mh::testing::TempDir dir;
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  // 'v210' frames into `codec`, the command running `peerOut` on them.
  const auto V210Case = [&size](const char* name, const char* codec, std::vector<std::string> peerOut) {
    return Case{name, mh::PixelFormatCode("v210"), "frames.v210", {"-c:v", "v210", "-f", "rawvideo"},
                {"-f", "v210", "-s", size, "-r", "25"}, codec, 0, std::move(peerOut)};
  };
  const std::vector<Case> cases = {
      V210Case("'v210' -> ProRes 422 HQ", "apch", {"-c:v", "prores_ks", "-profile:v", "3"}),
      // The same frames with libavcodec's other ProRes encoder, against the
      // command running that encoder.
      V210Case("'v210' -> ProRes HQ :fast", "apch:fast", {"-c:v", "prores", "-profile:v", "3"}),
      V210Case("'v210' -> ProRes LT :fast", "apcs:fast", {"-c:v", "prores", "-profile:v", "1"}),
      V210Case("'v210' -> ProRes LT", "apcs", {"-c:v", "prores_ks", "-profile:v", "1"}),
      {"'2vuy' -> H.264 4:2:2", mh::PixelFormatCode("2vuy"), "frames.uyvy",
       {"-pix_fmt", "uyvy422", "-f", "rawvideo"},
       {"-f", "rawvideo", "-pix_fmt", "uyvy422", "-s", size, "-r", "25"},
       "avc1", 2'500'000,
       {"-c:v", "libx264", "-pix_fmt", "yuv422p", "-b:v", "20000000", "-g", "30"}},
      {"'2vuy' -> H.264 4:2:0", mh::PixelFormatCode("2vuy"), "frames.uyvy",
       {"-pix_fmt", "uyvy422", "-f", "rawvideo"},
       {"-f", "rawvideo", "-pix_fmt", "uyvy422", "-s", size, "-r", "25"},
       "avc1:420", 2'500'000,
       {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-b:v", "20000000", "-g", "30"}},
  };

  std::map<std::string, double> helperSpeed;  // frames per second by codec text
  int status = 0;
  std::printf("%d frames of %s per run, %d alternating rounds, medians\n", frames, size.c_str(),
              rounds);
  std::printf("%-26s %9s %9s %7s %11s %11s %9s %9s\n", "case", "helper/s", "ffmpeg/s", "ratio",
              "helper cpu", "ffmpeg cpu", "helper MB", "ffmpeg MB");
  for (const Case& c : cases) {
    if (memory && std::strcmp(c.codec, "apch") != 0) continue;
    const std::string rawPath = dir.File(c.rawFile);
    std::vector<std::string> make = mh::testing::TestPicture(kWidth, kHeight, 25, unique);
    make.insert(make.end(), c.makeRaw.begin(), c.makeRaw.end());
    std::vector<uint8_t> raw;
    if (!mh::testing::MakeMovie(rawPath, make) || !ReadAll(rawPath, &raw)) {
      std::fprintf(stderr, "could not make the raw frames for %s\n", c.name);
      return 1;
    }
    const size_t frameBytes = raw.size() / size_t(unique);
    const int rowBytes = int(frameBytes / kHeight);
    const std::string out = dir.File("out.mov");

    if (memory) {
      Run run;
      std::printf("%s, %d frames:\n", c.name, frames);
      if (!HelperWrite(c, raw, frameBytes, rowBytes, frames, out, &run, true)) return 1;
      continue;
    }
    // The peer reads as many frames as the helper writes: the raw file again
    // and again.
    std::vector<std::string> peer = {"ffmpeg", "-nostdin", "-v", "error", "-y",
                                     "-stream_loop", "-1"};
    peer.insert(peer.end(), c.peerIn.begin(), c.peerIn.end());
    peer.insert(peer.end(), {"-i", rawPath, "-frames:v", std::to_string(frames)});
    peer.insert(peer.end(), c.peerOut.begin(), c.peerOut.end());
    peer.insert(peer.end(), {"-f", "mov", dir.File("peer.mov")});

    std::vector<double> helperTimes, peerTimes, helperCpu, peerCpu;
    long helperPeak = 0, peerPeak = 0;
    bool failed = false;
    for (int r = 0; r < rounds; ++r) {
      Run h, p;
      if (!HelperWrite(c, raw, frameBytes, rowBytes, frames, out, &h, false) || !Spawn(peer, &p)) {
        failed = true;
        break;
      }
      helperTimes.push_back(h.seconds);
      peerTimes.push_back(p.seconds);
      helperCpu.push_back(h.cpuSeconds / frames * 1000);
      peerCpu.push_back(p.cpuSeconds / frames * 1000);
      helperPeak = std::max(helperPeak, h.peakKb);
      peerPeak = std::max(peerPeak, p.peakKb);
    }
    if (failed) {
      std::printf("%-26s a run failed\n", c.name);
      status = 1;
      continue;
    }
    const double h = Median(helperTimes), p = Median(peerTimes);
    helperSpeed[c.codec] = frames / h;
    std::printf("%-26s %9.1f %9.1f %7.2f %8.1f ms %8.1f ms %9ld %9ld\n", c.name, frames / h,
                frames / p, p / h, Median(helperCpu), Median(peerCpu), helperPeak / 1024,
                peerPeak / 1024);
  }
  std::printf("helper/s and ffmpeg/s are frames per second; ratio is helper speed / ffmpeg "
              "speed; cpu is per frame\n");
  if (!memory && status == 0) status = CompareProResEncoders(dir, size, unique, helperSpeed);
  return status;
}
