// Reading every frame of a 1920x1080 movie through the helper, as a host does
// (rdfr, look the surface up, touch every byte of it), against the ffmpeg
// command decoding the same file into the same pixel layout, in the same run.
//
//   build/bench_read [frames]
//
// Prints frames per second of both and the ratio helper / ffmpeg (above 1.0
// means the helper is faster).

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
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
double HelperSeconds(const std::string& movie, int* frames, uint32_t* format, int runs) {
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
    for (int n = 0; n < count; ++n) {
      auto frame = client.ReadFrame(n);
      if (!frame || !frame->surfaceId) return -1;
      auto surface = mh::client::Client::MapSurface(*frame->surfaceId);
      if (!surface) return -1;
      *format = surface->pixelFormat();
      const auto* words = reinterpret_cast<const uint64_t*>(surface->data());
      for (size_t w = 0; w < surface->dataSize() / 8; ++w) sum += words[w];
    }
    best = std::min(best, Seconds(start));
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
  std::printf("%-36s %10s %10s %8s\n", "movie", "helper fps", "ffmpeg fps", "ratio");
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
    const double helper = HelperSeconds(movie, &read, &format, 3);
    const double peer = PeerSeconds(movie, c.peerOut, 3);
    if (helper <= 0 || peer <= 0) {
      std::fprintf(stderr, "%s: run failed\n", c.name);
      return 1;
    }
    const double helperFps = read / helper;
    const double peerFps = frames / peer;
    std::printf("%-36s %10.1f %10.1f %8.2f\n", c.name, helperFps, peerFps, helperFps / peerFps);
  }
  return 0;
}
