#pragma once
// Small movies made with the ffmpeg command in a per-test temporary folder,
// and a reference decoder: one sequential libavcodec pass over a file.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/FFmpegPtr.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace mh::media::test {

// `frame` converted by libswscale into `out` (allocated, same size) with
// `flags` and the vertical chroma sitings `sitings(field)` gives
// ({source, target}, in libswscale's src/dst_v_chr_pos; -513 its default);
// with `fields`, each field (every other row) as a picture of its own.
template <typename Sitings>
void SwscaleByFields(const AVFrame& frame, AVFrame* out, int flags, bool fields, Sitings sitings) {
  const int parts = fields ? 2 : 1;
  for (int field = 0; field < parts; ++field) {
    SwsPtr sws(sws_alloc_context());
    const int rows = frame.height / parts;
    const std::pair<int, int> siting = sitings(field);
    av_opt_set_int(sws.get(), "srcw", frame.width, 0);
    av_opt_set_int(sws.get(), "srch", rows, 0);
    av_opt_set_int(sws.get(), "dstw", frame.width, 0);
    av_opt_set_int(sws.get(), "dsth", rows, 0);
    av_opt_set_int(sws.get(), "src_format", frame.format, 0);
    av_opt_set_int(sws.get(), "dst_format", out->format, 0);
    av_opt_set_int(sws.get(), "sws_flags", flags, 0);
    av_opt_set_int(sws.get(), "src_v_chr_pos", siting.first, 0);
    av_opt_set_int(sws.get(), "dst_v_chr_pos", siting.second, 0);
    EXPECT_GE(sws_init_context(sws.get(), nullptr, nullptr), 0);
    const uint8_t* in[4] = {};
    uint8_t* dst[4] = {};
    int inStride[4] = {}, dstStride[4] = {};
    for (int p = 0; p < 3; ++p) {
      in[p] = frame.data[p] + field * frame.linesize[p];
      inStride[p] = frame.linesize[p] * parts;
      dst[p] = out->data[p] + field * out->linesize[p];
      dstStride[p] = out->linesize[p] * parts;
    }
    EXPECT_EQ(sws_scale(sws.get(), in, inStride, 0, rows, dst, dstStride), rows);
  }
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mh-media-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs `ffmpeg -y -v error <args> <output>`; true on success.
inline bool Ffmpeg(const std::string& args, const std::string& output) {
  const std::string cmd = "ffmpeg -nostdin -y -v error " + args + " " + ShellQuote(output);
  return std::system(cmd.c_str()) == 0;
}

// The fields ffprobe reports for one stream of `input` (`select` as for
// -select_streams, e.g. "a:0"): `entries` is a comma-separated list of
// stream fields. Empty when ffprobe fails or finds no such stream.
inline std::map<std::string, std::string> FfprobeStream(const std::string& input,
                                                        const std::string& select,
                                                        const std::string& entries) {
  std::map<std::string, std::string> fields;
  const std::string cmd = "ffprobe -v error -select_streams " + select + " -show_entries stream=" +
                          entries + " -of default=noprint_wrappers=1 " + ShellQuote(input);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return fields;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t eq = text.find('=');
    if (eq != std::string::npos) fields[text.substr(0, eq)] = text.substr(eq + 1);
  }
  if (::pclose(pipe) != 0) fields.clear();
  return fields;
}

// Every frame of the first video stream in display order, decoded in one
// pass with libavformat's own edit-list handling (frames an edit hides are
// dropped by the decoder).
// `timeBase`, when given, receives the video stream's time base.
inline std::vector<FramePtr> DecodeAll(const std::string& path, AVRational* timeBase = nullptr) {
  std::vector<FramePtr> frames;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return frames;
  FormatContextPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return frames;
  const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return frames;
  if (timeBase) *timeBase = fmt->streams[index]->time_base;
  const AVCodecParameters* par = fmt->streams[index]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  CodecContextPtr dec(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(dec.get(), par);
  dec->pkt_timebase = fmt->streams[index]->time_base;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return frames;
  PacketPtr pkt(av_packet_alloc());
  auto drain = [&] {
    for (;;) {
      FramePtr f(av_frame_alloc());
      if (avcodec_receive_frame(dec.get(), f.get()) < 0) return;
      frames.push_back(std::move(f));
    }
  };
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == index) {
      avcodec_send_packet(dec.get(), pkt.get());
      drain();
    }
    av_packet_unref(pkt.get());
  }
  avcodec_send_packet(dec.get(), nullptr);
  drain();
  return frames;
}

}  // namespace mh::media::test
