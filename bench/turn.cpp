// What delivering a phone's movie upright costs: the helper reads every frame
// of a movie whose display matrix turns it a quarter, as stored (uprt 0) and
// upright (uprt 1), as a host does (rdfr, look the surface up, read every
// byte); its peer is the ffmpeg command decoding the same file into the same
// layout without and with its own autorotation. Every figure is the median of
// alternating rounds (the machine is shared).
//
//   build/bench_turn [--frames N] [--rounds R]
//
// Per movie: frames per second of the helper upright, what turning adds to
// the helper's time (upright ÷ stored) and to the ffmpeg command's
// (autorotated ÷ not), and helper upright ÷ ffmpeg autorotated as a speed
// ratio (above 1.0: the helper is faster).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/Client.h"
#include "platform/surface/Surface.h"
#include "../tests/e2e/DisplayMatrix.h"
#include "../tests/e2e/Movies.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Seconds the helper takes to deliver every frame (0 on failure).
double HelperRead(const std::string& path, bool upright, int frames) {
  mh::client::Client helper;
  if (!helper.Start(MOVIE_HELPER_BINARY)) return 0;
  const auto start = Clock::now();
  if (upright && !helper.SetUpright(true)) return 0;
  auto opened = helper.OpenRead(path);
  if (!opened || !opened->has_value() || (*opened)->frameCount < frames) return 0;
  uint64_t sum = 0;
  for (int n = 0; n < frames; ++n) {
    auto read = helper.ReadFrame(n);
    if (!read || !read->surfaceId) return 0;
    mh::client::MappedFrame frame = helper.MapFrame(*read->surfaceId);
    if (!frame) return 0;
    const uint8_t* p = frame->data();
    for (size_t i = 0; i < frame->dataSize(); i += 64) sum += p[i];
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  helper.Stop();
  return sum == 1 ? 0 : seconds;  // the sum keeps the reads from being left out
}

double FfmpegRead(const std::string& path, bool autorotate, const char* pixFmt, int frames) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
  if (!autorotate) argv.push_back("-noautorotate");
  for (const char* a : {"-i", path.c_str(), "-frames:v"}) argv.push_back(a);
  argv.push_back(std::to_string(frames));
  for (const char* a : {"-f", "rawvideo", "-pix_fmt", pixFmt, "-y", "/dev/null"}) argv.push_back(a);
  const auto start = Clock::now();
  if (!mh::testing::RunQuietly(argv)) return 0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Movie {
  const char* name;
  const char* file;
  std::vector<std::string> encode;
  const char* pixFmt;  // the helper's delivered layout, as the ffmpeg command names it
};

}  // namespace

int main(int argc, char** argv) {
  int frames = 120, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const Movie movies[] = {
      {"H.264 1080p 4:2:0", "h264.mov", {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"},
       "uyvy422"},
      {"ProRes 1080p 4:2:2 10-bit", "prores.mov", {"-c:v", "prores_ks", "-profile:v", "2"}, "yuv422p10le"},
  };
  mh::testing::TempDir dir;
  std::printf("%d frames, 1920x1080 stored, turned a quarter clockwise; medians of %d rounds\n",
              frames, rounds);
  std::printf("%-28s %12s %16s %16s %16s\n", "movie", "upright fps", "helper up/stored",
              "ffmpeg rot/not", "helper/ffmpeg");
  for (const Movie& m : movies) {
    const std::string made = dir.File(std::string("made-") + m.file), path = dir.File(m.file);
    std::vector<std::string> args = mh::testing::TestPicture(1920, 1080, 25, frames);
    args.insert(args.end(), m.encode.begin(), m.encode.end());
    if (!mh::testing::MakeMovie(made, args) ||
        !mh::testing::SetDisplayMatrix(made, path, 0, 0x10000, -0x10000, 0, 1920, 1080)) {
      std::fprintf(stderr, "could not make %s\n", m.name);
      return 1;
    }
    std::vector<double> up, stored, rot, plain;
    for (int r = 0; r < rounds; ++r) {
      stored.push_back(HelperRead(path, false, frames));
      up.push_back(HelperRead(path, true, frames));
      plain.push_back(FfmpegRead(path, false, m.pixFmt, frames));
      rot.push_back(FfmpegRead(path, true, m.pixFmt, frames));
    }
    const double u = Median(up), s = Median(stored), f = Median(rot), p = Median(plain);
    if (u <= 0 || s <= 0 || f <= 0 || p <= 0) {
      std::fprintf(stderr, "a run of %s failed\n", m.name);
      return 1;
    }
    std::printf("%-28s %12.1f %16.3f %16.3f %16.3f\n", m.name, frames / u, u / s, f / p, f / u);
    std::fflush(stdout);
  }
  return 0;
}
