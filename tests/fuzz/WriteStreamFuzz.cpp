// Read and write commands mixed as a host might send them, run by the
// executor over the real sequence, with every movie checked when it is
// finished: an independent decode (libavformat and libavcodec, not the
// helper's reader) must find exactly the frames "wrfr good" acknowledged.
// A frame whose encoding fails only after its reply is reported with the
// next reply ("wrfr fail"), so such a fail right after a good may stand for
// that good instead: a movie holds at least the goods less those fails, and
// never more than the goods.
//
// An input is a program of small steps rather than text, so that runs reach
// deep into writing instead of dying in the token reader (the command stream
// target covers that). Each step is a byte choosing the command, followed by
// the bytes its arguments take: codecs, sizes and rates from short lists that
// hold odd sizes and nonsense rates; host surfaces of several layouts and
// sizes, made once, some of another size than the movie; reads of the movies
// written before; host frame times; colour; audio copies of movies without
// audio; host surfaces shrunk while the helper takes them (that wrfr must
// fail, the helper must live). Paths are files of a scratch folder of our own.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "channel/CommandQueue.h"
#include "channel/Executor.h"
#include "channel/TokenReader.h"
#include "commands/Commands.h"
#include "commands/Context.h"
#include "platform/surface/Surface.h"
#include "sequence/QtSequence.h"

namespace {

class DrySource final : public mh::ByteSource {
 public:
  Result Next(uint8_t*) override { return Result::Dry; }
};

struct ScratchFolder {
  ScratchFolder() : path((std::filesystem::temp_directory_path() / "mh-fuzz-write-XXXXXX").string()) {
    if (!::mkdtemp(path.data())) std::abort();
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

const ScratchFolder& Scratch() {
  static const ScratchFolder folder;
  return folder;
}

// Frames an independent decoder reads from the file; -1 when it is no movie.
long DecodableFrames(const std::string& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return -1;
  long frames = -1;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const int stream = avformat_find_stream_info(format, nullptr) >= 0
                         ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                         : -1;
  if (stream >= 0) {
    const AVCodecParameters* par = format->streams[stream]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (codec && avcodec_parameters_to_context(codec, par) >= 0 && avcodec_open2(codec, decoder, nullptr) >= 0) {
      frames = 0;
      auto drain = [&] {
        while (avcodec_receive_frame(codec, frame) >= 0) ++frames;
      };
      while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(codec, packet) >= 0) drain();
        av_packet_unref(packet);
      }
      avcodec_send_packet(codec, nullptr);
      drain();
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  avformat_close_input(&format);
  return frames;
}

// Reads the input's bytes; past its end, zeros.
class Program {
 public:
  Program(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <typename T, size_t N>
  const T& Pick(const T (&list)[N]) {
    return list[Byte() % N];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

constexpr const char* kCodecs[] = {"raw ", "2vuy", "v210", "v408", "jpeg", "png ", "apcn",
                                   "ap4h", "avc1", "hvc1", "AVdn", "rle ", "mp4v", "xxxx"};
struct Size {
  int width, height;
};
constexpr Size kSizes[] = {{16, 16}, {17, 5}, {1, 1}, {3, 3}, {32, 18}, {256, 144}};
constexpr const char* kRates[] = {"25", "29.97", "1e30", "1e-5", "60000", "0", "-1", "30000"};
constexpr uint32_t kLayouts[] = {32, 24, 0x32767579 /* 2vuy */, 0x76323130 /* v210 */,
                                 0x76343038 /* v408 */, 0x42475241 /* BGRA */};
constexpr int32_t kPixelTypes[] = {0, 100, 200, 220, 230, 251, 263, 401, 410, 412, 441};

// Host surfaces of every layout at every size, filled with noise, made once.
const std::vector<std::shared_ptr<mh::Surface>>& HostSurfaces() {
  static const std::vector<std::shared_ptr<mh::Surface>> surfaces = [] {
    std::vector<std::shared_ptr<mh::Surface>> list;
    std::mt19937 random(7);
    for (const Size& s : kSizes)
      for (uint32_t layout : kLayouts) {
        const uint32_t bytesPerRow = uint32_t((uint64_t(s.width) * 8 + 127) / 64 * 64);
        auto surface = mh::Surface::Create(uint32_t(s.width), uint32_t(s.height), bytesPerRow, layout);
        if (!surface) continue;
        for (size_t i = 0; i < surface->dataSize(); ++i) surface->data()[i] = uint8_t(random());
        list.push_back(std::move(surface));
      }
    return list;
  }();
  return surfaces;
}

// One command's tokens in, its reply lines out.
class Helper {
 public:
  Helper() : output_(::open_memstream(&buffer_, &length_)) {
    if (!output_) std::abort();
    context_ = std::make_unique<mh::CommandContext>(sequence_, output_);
  }
  ~Helper() {
    context_.reset();
    std::fclose(output_);
    std::free(buffer_);
  }
  // Runs the command and returns what it wrote (possibly nothing).
  std::string Run(const std::vector<std::string>& tokens) {
    for (const std::string& t : tokens) queue_.Push(t);
    const size_t before = length_;
    bool activity = false;
    mh::stallCount = 0;
    while (!queue_.Empty()) {
      if (!mh::ExecuteCommand(queue_, *context_, dry_, &activity)) break;
      if (mh::stallCount > mh::kStallLimit) __builtin_trap();  // a whole command never stalls
    }
    std::fflush(output_);
    std::string reply(buffer_ + before, length_ - before);
    // WRITE_STREAM_TRACE=1 shows a failing input's commands and replies.
    static const bool trace = std::getenv("WRITE_STREAM_TRACE") != nullptr;
    if (trace) {
      std::string line;
      for (const std::string& t : tokens) line += t + " ";
      std::fprintf(stderr, "> %s\n< %s", line.c_str(), reply.empty() ? "\n" : reply.c_str());
    }
    return reply;
  }
  void ReadAhead() { mh::RunReadAhead(*context_, 2, true); }

 private:
  mh::QtSequence sequence_;
  char* buffer_ = nullptr;
  size_t length_ = 0;
  std::FILE* output_;
  std::unique_ptr<mh::CommandContext> context_;
  mh::CommandQueue queue_;
  DrySource dry_;
};

// The movie being written and what its replies acknowledged.
struct Writing {
  bool open = false;
  std::string path;
  long good = 0;
  long failAfterGood = 0;
  bool lastWasGood = false;
};

void Check(const Writing& w) {
  if (!w.open) return;
  const long frames = DecodableFrames(w.path);
  if (std::getenv("WRITE_STREAM_TRACE"))
    std::fprintf(stderr, "= %s: %ld good, %ld fails after a good, %ld frames decoded\n", w.path.c_str(),
                 w.good, w.failAfterGood, frames);
  if (w.good == 0) {
    if (frames > 0) __builtin_trap();  // frames nobody acknowledged
    return;
  }
  if (frames < w.good - w.failAfterGood || frames > w.good) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Program program(data, size);
  const auto& surfaces = HostSurfaces();
  std::vector<std::string> finished;  // movies written in this run, to read back
  Writing writing;
  int made = 0;
  {
    Helper helper;
    for (int step = 0; step < 64 && !program.Done(); ++step) {
      switch (program.Byte() % 11) {
        case 0: {  // ofwr: finishes the movie being written, if any
          const Size& s = program.Pick(kSizes);
          const std::string path = Scratch().path + "/" + std::to_string(::getpid()) + "-" + std::to_string(made++) + ".mov";
          const std::string reply = helper.Run({"ofwr", path, std::to_string(s.width), std::to_string(s.height),
                                                program.Pick(kRates), program.Pick(kCodecs), "0", "0"});
          Check(writing);
          if (writing.open) finished.push_back(writing.path);
          writing = Writing{reply == "ofwr good\n", path};
          break;
        }
        case 1:
        case 2:
        case 3: {  // wrfr, most often
          const uint8_t which = program.Byte();
          const uint32_t id = which == 255 || surfaces.empty() ? 12345u : surfaces[which % surfaces.size()]->id();
          const std::string reply = helper.Run({"wrfr", std::to_string(program.Byte() % 8), std::to_string(id)});
          const bool good = reply.rfind("wrfr good", 0) == 0;
          if (good) ++writing.good;
          if (!good && writing.lastWasGood) ++writing.failAfterGood;
          writing.lastWasGood = good;
          break;
        }
        case 4:  // clof
          helper.Run({"clof"});
          Check(writing);
          if (writing.open) finished.push_back(writing.path);
          writing = {};
          break;
        case 5: {  // read a movie written before, and some of its frames
          if (finished.empty()) break;
          helper.Run({"ofrd", finished[program.Byte() % finished.size()]});  // finishes it too
          Check(writing);
          if (writing.open) finished.push_back(writing.path);
          writing = {};
          for (int n = program.Byte() % 4; n > 0; --n) {
            helper.Run({"rdfr", std::to_string(int8_t(program.Byte()) % 6)});
            helper.ReadAhead();
          }
          break;
        }
        case 6:
          helper.Run({"gpix", std::to_string(program.Pick(kPixelTypes))});
          break;
        case 7:
          helper.Run({"cols", std::to_string(program.Byte() % 4), std::to_string(program.Byte() % 17)});
          break;
        case 8: {  // host frame times, sometimes spanning more than 32 bits
          const int count = 1 + program.Byte() % 4;
          std::vector<std::string> tokens = {"stfd", std::to_string(count), program.Byte() % 2 ? "600" : "90000"};
          int64_t t = 0;
          for (int i = 0; i < count; ++i) {
            tokens.push_back(std::to_string(t));
            t += program.Byte() % 2 ? 1500000000 : int64_t(program.Byte()) * 10;
          }
          helper.Run(tokens);
          break;
        }
        case 10: {  // a host surface shrunk under the helper, sent, then whole again
          if (surfaces.empty()) break;
          const auto& surface = surfaces[program.Byte() % surfaces.size()];
          const int fd = ::shm_open(surface->name().c_str(), O_RDWR, 0);
          if (fd < 0) break;
          struct stat st {};
          ::fstat(fd, &st);
          (void)::ftruncate(fd, 4096);
          const std::string reply = helper.Run({"wrfr", "0", std::to_string(surface->id())});
          if (reply.rfind("wrfr good", 0) == 0 && surface->dataSize() + 64 > 4096) __builtin_trap();
          if (reply.rfind("wrfr good", 0) == 0) ++writing.good;
          if (reply.rfind("wrfr good", 0) != 0 && writing.lastWasGood) ++writing.failAfterGood;
          writing.lastWasGood = reply.rfind("wrfr good", 0) == 0;
          (void)::ftruncate(fd, st.st_size);
          ::close(fd);
          break;
        }
        case 9:
          if (!finished.empty())
            helper.Run({"cpst", finished[program.Byte() % finished.size()], "0", "-1"});
          break;
      }
    }
    helper.Run({"clof"});
    Check(writing);
  }
  for (const std::string& f : finished) ::unlink(f.c_str());
  if (writing.open) ::unlink(writing.path.c_str());
  return 0;
}
