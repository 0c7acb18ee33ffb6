// Reading every frame of a 1920x1080 movie through the helper, as a host does
// (rdfr, map the surface from the client's kept mappings, touch every byte), against the ffmpeg
// command decoding the same file into the same pixel layout, in the same run.
//
//   build/bench_read [frames]
//
// Prints frames per second of both and the ratio helper / ffmpeg (above 1.0
// means the helper is faster), and the page faults per frame of the helper
// process and of the host (this process) while the frames after the first are
// read: the cost of memory that has to be mapped in again.

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/Client.h"
#include "platform/surface/Surface.h"
#include "../tests/e2e/Movies.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Case {
  const char* name;
  std::vector<std::string> encode;   // ffmpeg output arguments that make the movie
  const char* file;
  std::vector<std::string> peerOut;  // ffmpeg output arguments for the same delivered layout
};

// What a process has cost so far: minor page faults and system CPU time.
struct Usage {
  long faults = 0;
  double systemSeconds = 0;
};

// Of process `pid`, from /proc/<pid>/stat (fields 10 and 15).
Usage ProcessUsage(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks; the fields follow it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) f.push_back(word);
  if (f.size() < 13) return {};
  // f[0] is field 3.
  return {std::stol(f[7]), std::stod(f[12]) / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

Usage OwnUsage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_minflt, usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6};
}

// Per frame, over the frames after the first.
struct Costs {
  double helperFaults = 0, hostFaults = 0;
  double helperSystemMs = 0, hostSystemMs = 0;
};

// Best of `runs` timings of the ffmpeg command.
double PeerSeconds(const std::string& movie, const std::vector<std::string>& out, int runs) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-i", movie};
    argv.insert(argv.end(), out.begin(), out.end());
    argv.insert(argv.end(), {"-f", "rawvideo", "-y", "/dev/null"});
    const auto start = Clock::now();
    if (!mh::testing::RunQuietly(argv)) return -1;
    best = std::min(best, Seconds(start));
  }
  return best;
}

// Reads every frame through the helper; the host sums every 8-byte word of
// each surface so that every page is really touched. Best of `runs`.
double HelperSeconds(const std::string& movie, int* frames, uint32_t* format, Costs* costs,
                     int runs) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    mh::client::Client client;
    if (!client.Start(MOVIE_HELPER_BINARY)) return -1;
    const auto start = Clock::now();
    auto info = client.OpenRead(movie);
    if (!info || !info->has_value()) return -1;
    const int count = (*info)->frameCount;
    *frames = count;
    uint64_t sum = 0;
    Usage helperBefore, hostBefore;
    for (int n = 0; n < count; ++n) {
      if (n == 1) {
        helperBefore = ProcessUsage(client.process().pid());
        hostBefore = OwnUsage();
      }
      auto frame = client.ReadFrame(n);
      if (!frame || !frame->surfaceId) return -1;
      // From the client's mappings: a surface the helper writes again is
      // read through the mapping made the first time.
      mh::client::MappedFrame surface = client.MapFrame(*frame->surfaceId);
      if (!surface) return -1;
      *format = surface->pixelFormat();
      const auto* words = reinterpret_cast<const uint64_t*>(surface->data());
      for (size_t w = 0; w < surface->dataSize() / 8; ++w) sum += words[w];
    }
    const double seconds = Seconds(start);
    if (count > 1 && seconds < best) {
      const Usage helperAfter = ProcessUsage(client.process().pid());
      const Usage hostAfter = OwnUsage();
      const double later = count - 1;
      costs->helperFaults = double(helperAfter.faults - helperBefore.faults) / later;
      costs->hostFaults = double(hostAfter.faults - hostBefore.faults) / later;
      costs->helperSystemMs = 1e3 * (helperAfter.systemSeconds - helperBefore.systemSeconds) / later;
      costs->hostSystemMs = 1e3 * (hostAfter.systemSeconds - hostBefore.systemSeconds) / later;
    }
    best = std::min(best, seconds);
    client.Stop();
    if (sum == 42) std::fprintf(stderr, " ");  // keeps the reads from being optimised away
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 120;
  mh::testing::TempDir dir;
  const std::vector<Case> cases = {
      {"ProRes 422 HQ 1920x1080 -> 'v210'",
       {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"},
       "prores.mov",
       {"-c:v", "v210"}},
      {"H.264 1920x1080 -> '2vuy'",
       {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "48", "-bf", "2"},
       "h264.mov",
       {"-pix_fmt", "uyvy422"}},
  };
  std::printf("%-36s %10s %10s %6s | per frame: %13s %11s %13s %11s\n", "movie", "helper fps",
              "ffmpeg fps", "ratio", "helper faults", "host faults", "helper sys ms",
              "host sys ms");
  for (const Case& c : cases) {
    const std::string movie = dir.File(c.file);
    std::vector<std::string> args = mh::testing::TestPicture(1920, 1080, 25, frames);
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    if (!mh::testing::MakeMovie(movie, args)) {
      std::fprintf(stderr, "could not make %s\n", c.file);
      return 1;
    }
    int read = 0;
    uint32_t format = 0;
    Costs costs;
    const double helper = HelperSeconds(movie, &read, &format, &costs, 3);
    const double peer = PeerSeconds(movie, c.peerOut, 3);
    if (helper <= 0 || peer <= 0) {
      std::fprintf(stderr, "%s: run failed\n", c.name);
      return 1;
    }
    const double helperFps = read / helper;
    const double peerFps = frames / peer;
    std::printf("%-36s %10.1f %10.1f %6.2f | %24.0f %11.0f %13.2f %11.2f\n", c.name, helperFps,
                peerFps, helperFps / peerFps, costs.helperFaults, costs.hostFaults,
                costs.helperSystemMs, costs.hostSystemMs);
  }
  return 0;
}
