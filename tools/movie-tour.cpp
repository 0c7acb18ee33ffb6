// The main job, as a real host does it: starts the helper, opens a movie (one
// it makes itself when none is given), prints its stream information, reads
// every frame through shared surfaces with a progress line, reports frames per
// second, and writes a contact sheet of sampled frames as a PNG. Then it
// writes the movie again through a second helper in the codec asked for
// (ProRes 422 HQ by default), with the source's audio copied across, reads the
// result back and says whether frame count, times and a sampled frame agree:
// the frame read back against the frame written, in the layouts the helpers
// deliver, with the PSNR of luma and of each chroma plane.
//
//   movie-tour [movie] [-o contact-sheet.png] [-w written.mov] [-c codec]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ContactSheet.h"
#include "client/Client.h"
#include "platform/surface/Surface.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using mh::client::Client;

// The helper is built beside this program.
std::string HelperPath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "movie-helper";
    if (fs::exists(beside)) return beside.string();
  }
  return MOVIE_HELPER_BINARY;
}

// A 1280x720 H.264 movie with AAC audio, 6 seconds at 25 frames per second,
// starting at timecode 01:00:00:00.
bool MakeSampleMovie(const std::string& path) {
  std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-y", "-v", "error",
      "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
      "-t", "6", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
      "-timecode", "01:00:00:00",
      "-c:a", "aac", "-shortest", path};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const char* MatrixName(int code) {
  switch (code) {
    case 1: return "Rec. 601";
    case 2: return "Rec. 709";
    case 3: return "SMPTE 240M";
    default: return "none";
  }
}

std::string FormatName(uint32_t format) {
  if (format < 0x20202020) return std::to_string(format);
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) text.push_back(static_cast<char>(format >> shift));
  return "'" + text + "'";
}

// Whether the helper speaks a word added after the first version; a host
// asks gtwd rather than send a word the helper may not know.
bool Speaks(Client& helper, const std::string& word) {
  auto words = helper.AddedWords();
  if (!words) return false;
  for (const mh::client::AddedWord& w : *words)
    if (w.word == word) return true;
  return false;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "movie-tour: %s\n", what.c_str());
  return 1;
}

// The pixel type of the image model that a delivered layout holds, for gpix.
int32_t PixelTypeOf(uint32_t format) {
  const struct {
    uint32_t format;
    int32_t type;
  } types[] = {{0x32767579, 200}, {0x76333038, 210}, {0x76343038, 220}, {0x76323130, 230},
               {0x76343130, 240}, {0x62363461, 441}, {24, 401},         {0x42475241, 410},
               {0x62343872, 431}, {0x62313667, 120}, {0x62333261, 121}};
  for (const auto& t : types)
    if (t.format == format) return t.type;
  return 0;
}

// A frame's samples as three planes: Y', Cb, Cr of the Y'CbCr layouts in
// 10-bit codes (8-bit codes times 4, as 10-bit video range has them), or R,
// G, B of the 8-bit RGB layouts; chroma at half width in the 4:2:2 layouts.
struct FramePlanes {
  int structure = 0;  // 422, 444, or 0 for RGB; planes compare only within one
  int peak = 0;
  const char* names[3] = {};
  std::vector<int> plane[3];
};

uint32_t Code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

std::optional<FramePlanes> PlanesOf(const mh::Surface& s) {
  FramePlanes f;
  const uint32_t format = s.pixelFormat();
  const int width = static_cast<int>(s.width());
  const int pairs = (width + 1) / 2;
  auto word = [](const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  const bool ycbcr = format == Code("2vuy") || format == Code("v210") || format == Code("v308") ||
                     format == Code("v408") || format == Code("v410");
  if (ycbcr) {
    f.structure = format == Code("2vuy") || format == Code("v210") ? 422 : 444;
    f.peak = 1023;
    f.names[0] = "Y'", f.names[1] = "Cb", f.names[2] = "Cr";
  } else if (format == 24 || format == Code("BGRA")) {
    f.peak = 255;
    f.names[0] = "R", f.names[1] = "G", f.names[2] = "B";
  } else {
    return std::nullopt;
  }
  for (uint32_t y = 0; y < s.height(); ++y) {
    const uint8_t* row = s.data() + size_t(y) * s.bytesPerRow();
    if (format == Code("2vuy")) {
      for (int x = 0; x < width; ++x) f.plane[0].push_back(4 * row[2 * x + 1]);
      for (int c = 0; c < pairs; ++c) {
        f.plane[1].push_back(4 * row[4 * c]);
        f.plane[2].push_back(4 * row[4 * c + 2]);
      }
    } else if (format == Code("v210")) {
      // Per group of six: Cb0 Y0 Cr0 | Y1 Cb1 Y2 | Cr1 Y3 Cb2 | Y4 Cr2 Y5.
      std::vector<int> fields;
      for (int g = 0; g < (width + 5) / 6; ++g)
        for (int w = 0; w < 4; ++w)
          for (int k = 0; k < 3; ++k) fields.push_back(int(word(row + 16 * g + 4 * w) >> (10 * k)) & 0x3FF);
      static const int luma[6] = {1, 3, 5, 7, 9, 11}, cb[3] = {0, 4, 8}, cr[3] = {2, 6, 10};
      for (int x = 0; x < width; ++x) f.plane[0].push_back(fields[size_t(x / 6 * 12 + luma[x % 6])]);
      for (int c = 0; c < pairs; ++c) {
        f.plane[1].push_back(fields[size_t(c / 3 * 12 + cb[c % 3])]);
        f.plane[2].push_back(fields[size_t(c / 3 * 12 + cr[c % 3])]);
      }
    } else {
      for (int x = 0; x < width; ++x) {
        int v[3];
        if (format == Code("v308")) v[0] = 4 * row[3 * x + 1], v[1] = 4 * row[3 * x + 2], v[2] = 4 * row[3 * x];
        else if (format == Code("v408")) v[0] = 4 * row[4 * x + 1], v[1] = 4 * row[4 * x], v[2] = 4 * row[4 * x + 2];
        else if (format == Code("v410")) {
          const uint32_t w = word(row + 4 * x);
          v[0] = int(w >> 12) & 0x3FF, v[1] = int(w >> 2) & 0x3FF, v[2] = int(w >> 22) & 0x3FF;
        } else if (format == 24) v[0] = row[3 * x], v[1] = row[3 * x + 1], v[2] = row[3 * x + 2];
        else v[0] = row[4 * x + 2], v[1] = row[4 * x + 1], v[2] = row[4 * x];
        for (int k = 0; k < 3; ++k) f.plane[k].push_back(v[k]);
      }
    }
  }
  return f;
}

// PSNR of each plane of two frames of one structure; empty when they differ.
std::vector<double> PlanePsnr(const FramePlanes& a, const FramePlanes& b) {
  std::vector<double> psnr;
  if (a.structure != b.structure || a.peak != b.peak) return psnr;
  for (int k = 0; k < 3; ++k) {
    if (a.plane[k].size() != b.plane[k].size() || a.plane[k].empty()) return {};
    double sum = 0;
    for (size_t i = 0; i < a.plane[k].size(); ++i) {
      const double d = a.plane[k][i] - b.plane[k][i];
      sum += d * d;
    }
    psnr.push_back(sum == 0 ? 99 : 10 * std::log10(double(a.peak) * a.peak * double(a.plane[k].size()) / sum));
  }
  return psnr;
}

// Frame n of both helpers' movies, in the layout each delivers, plane by
// plane; in 24-bit RGB (the preview switch) when the two layouts differ in
// structure. Names the layouts compared in *what.
std::vector<double> CompareFrames(Client& reader, Client& writer, int n, FramePlanes* names,
                                  std::string* what) {
  for (bool preview : {false, true}) {
    reader.SetPreview(preview);
    writer.SetPreview(preview);
    auto a = reader.ReadFrame(n);
    auto b = writer.ReadFrame(n);
    if (!a || !a->surfaceId || !b || !b->surfaceId) return {};
    auto sa = Client::MapSurface(*a->surfaceId);
    auto sb = Client::MapSurface(*b->surfaceId);
    if (!sa || !sb) return {};
    auto pa = PlanesOf(*sa), pb = PlanesOf(*sb);
    if (!pa || !pb) continue;
    std::vector<double> psnr = PlanePsnr(*pa, *pb);
    if (psnr.empty()) continue;
    *names = std::move(*pa);
    *what = FormatName(sb->pixelFormat()) + " read back against the " +
            FormatName(sa->pixelFormat()) + " frame written";
    return psnr;
  }
  return {};
}

// Writes every frame of the movie `helper` has open into `output` through a
// second helper, with the movie's own frame times and its audio, then reads
// the result back and compares. 0 when everything agrees.
int WriteAgain(Client& reader, const std::string& movie, const mh::client::StreamInfo& info,
               const std::string& output, const std::string& codec, bool hasAudio) {
  auto times = reader.GetFrameTimes();
  if (!times) return Fail(times.error());
  reader.SetPreview(false);
  Client writer;
  if (auto started = writer.Start(HelperPath()); !started) return Fail(started.error());
  // The source's own times, so a variable frame rate survives.
  writer.SetFrameTimes(times->timeScale, times->times);
  auto opened = writer.OpenWrite(output, info.width, info.height, static_cast<float>(info.frameRate),
                                 codec, 0, 0);
  if (!opened) return Fail(opened.error());
  if (!opened->ok) return Fail("the helper cannot write " + output + " (code " +
                               std::to_string(opened->failCode) + ")");
  // The source's start timecode goes with its frames.
  std::optional<std::string> timecode;
  if (Speaks(reader, "gttc") && Speaks(writer, "sttc")) {
    if (auto tc = reader.StartTimecode(); tc && *tc) {
      auto set = writer.SetStartTimecode(**tc);
      if (set && *set) timecode = **tc;
      std::printf("timecode   %s %s\n", (*tc)->c_str(), set && *set ? "copied" : "could not be copied");
    }
  }
  // And its colour description: what gtpd reports of it is what colx, mdcv
  // and clli take, field by field.
  std::optional<mh::client::PictureInfo> colour;
  if (Speaks(reader, "gtpd") && Speaks(writer, "colx")) {
    if (auto picture = reader.GetPicture(); picture && picture->has_value()) {
      const mh::client::PictureInfo& p = **picture;
      bool copied = true;
      auto done = [&](const mh::client::Result<bool>& r) { copied = copied && r && *r; };
      if (p.primaries != 2 || p.transfer != 2 || p.matrix != 2)
        done(writer.SetColourCodes(p.primaries, p.transfer, p.matrix));
      if (p.hasMastering) {
        Client::MasteringDisplay m{};
        uint16_t* xy[4] = {m.red, m.green, m.blue, m.whitePoint};
        for (int c = 0; c < 3; ++c)
          for (int k = 0; k < 2; ++k) xy[c][k] = uint16_t(p.displayPrimaries[c][k]);
        m.whitePoint[0] = uint16_t(p.whitePoint[0]);
        m.whitePoint[1] = uint16_t(p.whitePoint[1]);
        m.maxLuminance = uint32_t(p.maxLuminance);
        m.minLuminance = uint32_t(p.minLuminance);
        done(writer.SetMasteringDisplay(m));
      }
      if (p.hasLightLevel)
        done(writer.SetContentLight(uint16_t(p.maxContentLight), uint16_t(p.maxFrameAverageLight)));
      if (copied) colour = p;
      std::printf("colour     primaries %d, transfer %d, matrix %d%s%s %s\n", p.primaries, p.transfer,
                  p.matrix, p.hasMastering ? ", mastering display" : "",
                  p.hasLightLevel ? ", light levels" : "", copied ? "copied" : "could not be copied");
    }
  }

  const auto start = std::chrono::steady_clock::now();
  const int step = info.frameCount >= 10 ? info.frameCount / 10 : 1;
  for (int n = 0; n < info.frameCount; ++n) {
    auto frame = reader.ReadFrame(n);
    if (!frame || !frame->surfaceId) return Fail("could not read frame " + std::to_string(n));
    if (n == 0) {
      // The layout the writer asks for; the reader's frames are handed over
      // as they come (the writer converts any other layout itself).
      auto surface = Client::MapSurface(*frame->surfaceId);
      const uint32_t format = surface ? surface->pixelFormat() : 0;
      auto choice = writer.ChoosePixelFormat(PixelTypeOf(format));
      if (choice && choice->has_value())
        std::printf("write      '%s' takes %s for frames delivered as %s\n", codec.c_str(),
                    FormatName((*choice)->pixelFormat).c_str(), FormatName(format).c_str());
    }
    // The reader's surface goes straight to the writer: no copy in between.
    auto written = writer.WriteFrame(n, *frame->surfaceId);
    if (!written) return Fail(written.error());
    if (!written->has_value()) return Fail("the helper could not write frame " + std::to_string(n));
    if ((n + 1) % step == 0 || n + 1 == info.frameCount)
      std::printf("write      %d/%d frames (%d%%)\n", n + 1, info.frameCount,
                  (n + 1) * 100 / info.frameCount);
  }
  if (hasAudio) {
    auto copied = writer.CopyAudio(movie, 0, info.frameCount - 1);
    if (!copied) return Fail(copied.error());
    std::printf("audio      %s\n", *copied ? "copied" : "could not be copied");
  }
  writer.Close();
  if (auto version = writer.Version(); !version) return Fail(version.error());  // clof has run
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("speed      %d frames written in %.2f s: %.1f frames per second\n", info.frameCount,
              seconds, seconds > 0 ? info.frameCount / seconds : 0.0);

  // Read back through the writer helper.
  auto back = writer.OpenRead(output);
  if (!back || !back->has_value()) return Fail("the written movie does not open");
  const mh::client::StreamInfo& got = **back;
  auto gotTimes = writer.GetFrameTimes();
  bool timesAgree = gotTimes && gotTimes->times.size() == times->times.size();
  for (size_t i = 0; timesAgree && i < times->times.size(); ++i)
    timesAgree = std::fabs(double(gotTimes->times[i]) / double(gotTimes->timeScale) -
                           double(times->times[i]) / double(times->timeScale)) < 0.0005;
  const int sample = info.frameCount / 2;
  FramePlanes planes;
  std::string compared;
  const std::vector<double> psnr = CompareFrames(reader, writer, sample, &planes, &compared);
  std::printf("written    %s: '%s', %d frames, %s\n", output.c_str(), got.codec.c_str(),
              got.frameCount, got.hasAudio ? "with audio" : "no audio");
  bool colourAgrees = true;
  if (colour) {
    auto back = writer.GetPicture();
    colourAgrees = back && back->has_value() && (*back)->primaries == colour->primaries &&
                   (*back)->transfer == colour->transfer && (*back)->matrix == colour->matrix &&
                   (*back)->hasMastering == colour->hasMastering &&
                   (*back)->maxContentLight == colour->maxContentLight;
    std::printf("colour     written movie says primaries %d, transfer %d, matrix %d\n",
                back && back->has_value() ? (*back)->primaries : 0,
                back && back->has_value() ? (*back)->transfer : 0,
                back && back->has_value() ? (*back)->matrix : 0);
  }
  bool timecodeAgrees = true;
  if (timecode) {
    auto back = writer.StartTimecode();
    timecodeAgrees = back && *back == timecode;
    std::printf("timecode   written movie starts at %s\n",
                back && *back ? (*back)->c_str() : "no timecode");
  }
  const bool countAgrees = got.frameCount == info.frameCount;
  const bool frameAgrees = !psnr.empty() && *std::min_element(psnr.begin(), psnr.end()) >= 35;
  std::printf("check      frame count %s, frame times %s, frame %d %s\n",
              countAgrees ? "agrees" : "DIFFERS", timesAgree ? "agree" : "DIFFER", sample,
              frameAgrees ? "agrees" : "DIFFERS");
  if (!psnr.empty())
    std::printf("           PSNR %s %.1f dB, %s %.1f dB, %s %.1f dB (%s)\n", planes.names[0], psnr[0],
                planes.names[1], psnr[1], planes.names[2], psnr[2], compared.c_str());
  writer.Stop();
  return countAgrees && timesAgree && frameAgrees && timecodeAgrees && colourAgrees &&
                 (!hasAudio || got.hasAudio)
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string movie;
  std::string sheetPath = "contact-sheet.png";
  std::string writtenPath = "movie-tour.mov";
  std::string codec = "apch";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-o" && i + 1 < argc) {
      sheetPath = argv[++i];
    } else if (arg == "-w" && i + 1 < argc) {
      writtenPath = argv[++i];
    } else if (arg == "-c" && i + 1 < argc) {
      codec = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::printf("usage: movie-tour [movie] [-o contact-sheet.png] [-w written.mov] [-c codec]\n");
      return 0;
    } else {
      movie = arg;
    }
  }

  fs::path madeDir;
  if (movie.empty()) {
    std::string pattern = (fs::temp_directory_path() / "movie-tour-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return Fail("cannot make a temporary folder");
    madeDir = pattern;
    movie = (madeDir / "sample.mov").string();
    std::printf("making a sample movie: 1280x720 H.264 with AAC audio, 150 frames\n");
    if (!MakeSampleMovie(movie)) return Fail("ffmpeg could not make the sample movie");
  }
  struct RemoveMade {
    fs::path dir;
    ~RemoveMade() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } removeMade{madeDir};

  Client helper;
  if (auto started = helper.Start(HelperPath()); !started) return Fail(started.error());
  if (auto version = helper.Version()) std::printf("helper version %s\n", version->c_str());

  auto opened = helper.OpenRead(movie);
  if (!opened) return Fail(opened.error());
  if (!opened->has_value()) return Fail("the helper cannot open " + movie);
  const mh::client::StreamInfo info = **opened;
  std::printf("movie      %s\n", movie.c_str());
  std::printf("video      %dx%d, %g frames per second, %d frames, codec '%s'\n", info.width,
              info.height, info.frameRate, info.frameCount, info.codec.c_str());
  std::printf("colour     matrix %s, significant bits %d\n", MatrixName(info.colorMatrix),
              info.significantBits);
  if (auto lace = helper.GetInterlace()) std::printf("fields     interlace code %d\n", *lace);
  if (Speaks(helper, "gttc")) {
    auto tc = helper.StartTimecode();
    if (tc) std::printf("timecode   %s\n", *tc ? (*tc)->c_str() : "none");
  }
  if (auto times = helper.GetFrameTimes())
    std::printf("timing     time scale %lld, %zu frame times, ends at %lld\n",
                static_cast<long long>(times->timeScale), times->times.size(),
                static_cast<long long>(times->endTime));
  // Words added to the protocol are asked for only when the helper lists them.
  bool describes = false, turns = false;
  if (auto added = helper.AddedWords())
    for (const mh::client::AddedWord& w : *added) {
      describes = describes || w.word == "gtpd";
      turns = turns || w.word == "uprt";
    }
  if (describes) {
    if (auto picture = helper.GetPicture(); picture && picture->has_value()) {
      const mh::client::PictureInfo& p = **picture;
      std::printf("picture    turned %d degrees clockwise%s to show, sample aspect %d:%d%s\n",
                  p.rotation, p.flip ? " after a mirror" : "", p.sarNum, p.sarDen,
                  turns && (p.rotation || p.flip) ? " (uprt 1 delivers it turned)" : "");
      std::printf("picture    primaries %d, transfer %d, matrix %d, %s range\n", p.primaries,
                  p.transfer, p.matrix, p.fullRange ? "full" : "video");
      if (p.hasMastering)
        std::printf("picture    mastering display white %.4f %.4f, luminance %.4f to %.1f cd/m2\n",
                    p.whitePoint[0] * 0.00002, p.whitePoint[1] * 0.00002, p.minLuminance * 0.0001,
                    p.maxLuminance * 0.0001);
      if (p.hasLightLevel)
        std::printf("picture    light levels: content %d, frame average %d cd/m2\n",
                    p.maxContentLight, p.maxFrameAverageLight);
    }
  }
  if (info.hasAudio) {
    auto name = helper.AudioFormatName();
    auto audio = helper.GetAudioInfo();
    if (name && audio && audio->has_value())
      std::printf("audio      '%s', time scale %lld, duration %lld\n", name->utf8.c_str(),
                  static_cast<long long>((*audio)->timeScale),
                  static_cast<long long>((*audio)->duration));
  } else {
    std::printf("audio      none\n");
  }

  // Every frame, the way a host consumes them: look the surface up and read it.
  uint32_t format = 0;
  uint64_t checksum = 0;
  const auto start = std::chrono::steady_clock::now();
  const int step = info.frameCount >= 10 ? info.frameCount / 10 : 1;
  for (int n = 0; n < info.frameCount; ++n) {
    auto frame = helper.ReadFrame(n);
    if (!frame) return Fail(frame.error());
    if (!frame->surfaceId) return Fail("the helper could not read frame " + std::to_string(n));
    auto surface = Client::MapSurface(*frame->surfaceId);
    if (!surface) return Fail("surface of frame " + std::to_string(n) + " not found");
    format = surface->pixelFormat();
    const uint8_t* bytes = surface->data();
    for (size_t i = 0; i < surface->dataSize(); i += 64) checksum += bytes[i];
    if ((n + 1) % step == 0 || n + 1 == info.frameCount)
      std::printf("read       %d/%d frames (%d%%)\n", n + 1, info.frameCount,
                  (n + 1) * 100 / info.frameCount);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("speed      %d frames in %.2f s: %.1f frames per second, delivered as %s\n",
              info.frameCount, seconds, seconds > 0 ? info.frameCount / seconds : 0.0,
              FormatName(format).c_str());

  // Sampled frames in 24-bit RGB (the preview switch) for the sheet.
  mh::tools::ContactSheet sheet(4, 3, 240, info.width > 0 ? 240 * info.height / info.width : 135);
  helper.SetPreview(true);
  const int cells = std::min(sheet.cells(), info.frameCount);
  for (int i = 0; i < cells; ++i) {
    const int n = cells > 1 ? i * (info.frameCount - 1) / (cells - 1) : 0;
    auto frame = helper.ReadFrame(n);
    if (!frame || !frame->surfaceId) return Fail("could not read frame " + std::to_string(n) + " in RGB");
    auto surface = Client::MapSurface(*frame->surfaceId);
    if (!surface || surface->pixelFormat() != 24) return Fail("frame " + std::to_string(n) + " is not RGB");
    sheet.Add(surface->data(), static_cast<int>(surface->width()), static_cast<int>(surface->height()),
              static_cast<int>(surface->bytesPerRow()));
  }
  if (!sheet.WritePng(sheetPath)) return Fail("cannot write " + sheetPath);
  std::printf("sheet      %d frames in %s\n", cells, sheetPath.c_str());
  std::printf("checksum   %llu\n", static_cast<unsigned long long>(checksum));

  const int result = WriteAgain(helper, movie, info, writtenPath, codec, info.hasAudio);
  helper.Stop();
  return result;
}
