#include "platform/media/write/MovieWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "platform/media/FFmpegPtr.h"
#include "platform/media/FourCC.h"
#include "platform/media/PixelFormats.h"
#include "platform/media/boxes/BoxEditor.h"
#include "platform/media/convert/FrameUnpacker.h"
#include "platform/media/read/InputFile.h"
#include "platform/media/write/EncoderTable.h"
#include "platform/media/write/OutputFile.h"
#include "platform/media/write/OutputPath.h"
#include "platform/surface/MappedReadGuard.h"
#include "platform/surface/Surface.h"
#include "platform/surface/SurfaceFormat.h"

namespace mh::media {
namespace {

uint32_t ContainerTag(uint32_t code) {
  return MKTAG(code >> 24, (code >> 16) & 0xFF, (code >> 8) & 0xFF, code & 0xFF);
}

AVFieldOrder FieldOrderOf(int count, int detail) {
  if (count != 2) return AV_FIELD_PROGRESSIVE;
  switch (detail) {
    case 1: return AV_FIELD_TT;
    case 6: return AV_FIELD_BB;
    case 9: return AV_FIELD_TB;
    case 14: return AV_FIELD_BT;
    default: return AV_FIELD_PROGRESSIVE;
  }
}

bool IsYCbCr(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  return d && !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && d->nb_components >= 3;
}

// The matrix the unpacker converts between RGB and Y'CbCr with: the movie's
// own, or the usual one for its size.
int ConversionMatrix(const ColorDescription& color, int width, int height) {
  if (color.present && (color.matrix == 1 || color.matrix == 6 || color.matrix == 7))
    return color.matrix;
  return (width < 720 || height < 480) ? 6 : 1;
}

// Bytes of one row of a layout as an uncompressed sample stores it: whole
// units, no padding beyond the unit ('v210' units are 48 pixels, 128 bytes).
int StoredRowBytes(uint32_t layout, int width) {
  const DeliveredFormat* f = FindDeliveredFormat(layout);
  if (!f) return 0;
  return static_cast<int>((int64_t(width) + f->unitPixels - 1) / f->unitPixels * f->unitBytes);
}

class FFmpegMovieWriter final : public MovieWriter {
 public:
  FFmpegMovieWriter(std::string path, const WriterSettings& settings, const EncoderEntry& entry)
      : path_(std::move(path)), settings_(settings), entry_(entry) {}
  ~FFmpegMovieWriter() override { Finish(); }

  // Makes the encoder once with its default format: settings it refuses fail
  // here, before the file is touched.
  int CheckEncoder();
  int Start(int fd);
  int WriteFrame(const PixelBuffer& frame, const FrameTiming& timing,
                 const ColorDescription& color, int significantBits) override;
  int CompletePending() override;
  int AddAudio(const std::string& source, MediaTime start, MediaTime end,
               AudioCopyResult* result) override;
  int Finish() override;
  int64_t VideoEnd() const override { return videoEnd_; }

 private:
  int OpenEncoder(AVPixelFormat format, CodecContextPtr* out) const;
  int BeginMovie(uint32_t frameFormat);
  int TakePassThrough(const PixelBuffer& frame, const FrameTiming& timing);
  int TakePicture(const PixelBuffer& frame, const FrameTiming& timing);
  int PooledPicture(FramePtr* out);
  int Drain(bool flushing);
  int64_t EncoderDecodeTime(int64_t pts, int64_t encoderDts);
  void DecodeTimesOf(std::vector<PacketPtr>& packets);
  int WritePacket(AVPacket* packet);
  // What the muxer cannot write: the 'sgbt' box and the copied audio tracks,
  // cut to the video's length, added to the finished file by our own editor.
  int EditFinishedMovie();
  std::string TemporaryPath(const char* what);
  void RemoveTemporaries();

  std::string path_;
  WriterSettings settings_;
  const EncoderEntry& entry_;
  OutputFile file_;
  OutputContextPtr mux_;
  AVStream* stream_ = nullptr;
  CodecContextPtr encoder_;
  AVPixelFormat encoderFormat_ = AV_PIX_FMT_NONE;
  bool passThrough_ = false;
  bool started_ = false;
  // The muxer writes packets and a trailer only after a header it wrote: a
  // header refused (a size the container cannot hold, a file that takes no
  // bytes) leaves nothing to finish.
  bool headerWritten_ = false;
  bool finished_ = false;
  int status_ = 0;    // the first write failure, sticky
  int deferred_ = 0;  // a failure completing a frame, for the next call to report
  // The frame taken and not yet encoded: a picture for the encoder, or a
  // packet stored as it is.
  FramePtr pendingPicture_;
  PacketPtr pendingPacket_{av_packet_alloc()};
  bool pending_ = false;
  ColorDescription color_;
  int significantBits_ = 0;
  FrameUnpacker unpacker_;
  BufferPoolPtr pool_;  // the encoder's pictures
  int poolSize_ = 0;
  PacketPtr packet_{av_packet_alloc()};
  std::map<int64_t, int64_t> durations_;  // display time -> duration, frames in the encoder
  // Display times of the frames the encoder took, in the order sent, until a
  // packet's decode time is taken from them; the first frame's length; and
  // the packets the encoder has given.
  std::deque<int64_t> sentTimes_;
  int64_t firstDuration_ = 0;
  int64_t sentEnd_ = 0;  // end of the last frame sent
  int64_t packetsOut_ = 0;
  bool dtsDecided_ = false;
  bool ownDts_ = false;
  int64_t delay_ = 0;
  int64_t videoEnd_ = 0;
  struct CopiedAudio {
    std::string path;
    AudioCopyResult result;
  };
  std::vector<CopiedAudio> audio_;
  std::vector<std::string> temporaries_;  // removed whatever happens
  int temporaryCount_ = 0;
};

int FFmpegMovieWriter::OpenEncoder(AVPixelFormat format, CodecContextPtr* out) const {
  const AVCodec* codec = avcodec_find_encoder_by_name(entry_.encoder);
  if (!codec) return AVERROR_ENCODER_NOT_FOUND;
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return AVERROR(ENOMEM);
  ctx->width = settings_.width;
  ctx->height = settings_.height;
  ctx->pix_fmt = format;
  ctx->time_base = AVRational{1, settings_.timeScale};
  ctx->framerate = av_d2q(settings_.frameRate, 1 << 16);
  ctx->sample_aspect_ratio = AVRational{1, 1};
  if (entry_.rateControlled && settings_.dataRate > 0) ctx->bit_rate = settings_.dataRate * 8;
  if (settings_.keyFrameInterval > 0) ctx->gop_size = settings_.keyFrameInterval;
  if (entry_.maxBFrames >= 0) ctx->max_b_frames = entry_.maxBFrames;
  ctx->field_order = FieldOrderOf(settings_.fieldCount, settings_.fieldDetail);
  if (IsYCbCr(format)) ctx->color_range = IsJpegRange(format) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  if (color_.present) {
    ctx->color_primaries = static_cast<AVColorPrimaries>(color_.primaries);
    ctx->color_trc = static_cast<AVColorTransferCharacteristic>(color_.transfer);
    ctx->colorspace = static_cast<AVColorSpace>(color_.matrix);
  }
  // The mov muxer stores parameter sets in the sample description.
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ctx->thread_count = 0;
  // An uncompressed code stores frames already in its layout as they are and
  // encodes the others: a frame-threaded encoder would hand those back late,
  // after stored frames that came behind them. Without frame threads each
  // packet comes out as its frame goes in, in order.
  ctx->thread_type = entry_.storedLayout ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
  DictionaryPtr options;
  if (entry_.options) {
    AVDictionary* raw = nullptr;
    av_dict_parse_string(&raw, entry_.options, "=", ":", 0);
    options.reset(raw);
  }
  // Profiles are the encoders' private option of that name.
  if (entry_.profileFor)
    DictSet(options, "profile", std::to_string(entry_.profileFor(format)).c_str());
  AVDictionary* raw = options.release();
  const int status = avcodec_open2(ctx.get(), codec, &raw);
  options.reset(raw);
  if (status < 0) return status;
  *out = std::move(ctx);
  return 0;
}

int FFmpegMovieWriter::CheckEncoder() {
  // The encoder is made for real with the first frame's layout; making it now
  // tells the host at once when these settings cannot be encoded.
  if (!EncoderTakesSize(entry_, settings_.width, settings_.height)) return AVERROR(EINVAL);
  const std::vector<AVPixelFormat> formats = EncoderPixelFormats(entry_, settings_.subsampling);
  if (formats.empty() || !packet_) return formats.empty() ? AVERROR_ENCODER_NOT_FOUND : AVERROR(ENOMEM);
  if (const int status = OpenEncoder(formats.front(), &encoder_); status < 0) return status;
  encoderFormat_ = formats.front();
  return 0;
}

int FFmpegMovieWriter::Start(int fd) {
  file_ = OutputFile(fd);
  if (!file_) return AVERROR(ENOMEM);
  AVFormatContext* raw = nullptr;
  const int status = avformat_alloc_output_context2(&raw, nullptr, "mov", nullptr);
  if (status < 0) return status;
  mux_.reset(raw);
  mux_->pb = file_.io();
  mux_->flags |= AVFMT_FLAG_CUSTOM_IO;
  return 0;
}

int FFmpegMovieWriter::BeginMovie(uint32_t frameFormat) {
  started_ = true;
  const AVPixelFormat wanted = EncoderFormatFor(entry_, frameFormat, settings_.subsampling);
  passThrough_ = entry_.storedLayout != 0 && entry_.storedLayout == frameFormat;
  // The colour of the first frame goes into the encoder's own stream too.
  if (wanted != encoderFormat_ || color_.present) {
    CodecContextPtr encoder;
    if (const int status = OpenEncoder(wanted, &encoder); status < 0) return status;
    encoder_ = std::move(encoder);
    encoderFormat_ = wanted;
  }
  stream_ = avformat_new_stream(mux_.get(), nullptr);
  if (!stream_) return AVERROR(ENOMEM);
  stream_->time_base = AVRational{1, settings_.timeScale};
  int status = avcodec_parameters_from_context(stream_->codecpar, encoder_.get());
  if (status < 0) return status;
  stream_->codecpar->codec_tag = ContainerTag(entry_.tag);
  stream_->codecpar->field_order = FieldOrderOf(settings_.fieldCount, settings_.fieldDetail);
  if (!color_.present) {
    // No 'colr' unless the host gave a matrix.
    stream_->codecpar->color_primaries = AVCOL_PRI_UNSPECIFIED;
    stream_->codecpar->color_trc = AVCOL_TRC_UNSPECIFIED;
    stream_->codecpar->color_space = AVCOL_SPC_UNSPECIFIED;
  }
  // The movie's own timeline in the frame times' units too, so that they read
  // back exactly as they were written.
  const std::string scale = std::to_string(settings_.timeScale);
  DictionaryPtr options;
  DictSet(options, "video_track_timescale", scale.c_str());
  DictSet(options, "movie_timescale", scale.c_str());
  AVDictionary* raw = options.release();
  status = avformat_write_header(mux_.get(), &raw);
  options.reset(raw);
  if (status < 0) return status;
  // A header the file did not take is no header either.
  avio_flush(file_.io());
  if ((status = file_.error()) < 0) return status;
  headerWritten_ = true;
  return 0;
}

int FFmpegMovieWriter::WritePacket(AVPacket* packet) {
  packet->stream_index = stream_->index;
  av_packet_rescale_ts(packet, AVRational{1, settings_.timeScale}, stream_->time_base);
  const int status = av_interleaved_write_frame(mux_.get(), packet);
  if (status < 0) return status;
  // Each frame reaches the file before its reply, so that a full disk or a
  // file size limit fails the frame it hit rather than a later one.
  avio_flush(file_.io());
  return file_.error();
}

int FFmpegMovieWriter::TakePassThrough(const PixelBuffer& frame, const FrameTiming& timing) {
  const int rowBytes = StoredRowBytes(frame.pixelFormat(), frame.width());
  const int used = std::min(rowBytes, frame.bytesPerRow());
  if (rowBytes <= 0 || !pendingPacket_) return AVERROR(EINVAL);
  av_packet_unref(pendingPacket_.get());
  const int status = av_new_packet(pendingPacket_.get(), rowBytes * frame.height());
  if (status < 0) return status;
  for (int y = 0; y < frame.height(); ++y) {
    uint8_t* out = pendingPacket_->data + ptrdiff_t(y) * rowBytes;
    std::memcpy(out, frame.base() + ptrdiff_t(y) * frame.bytesPerRow(), size_t(used));
    std::memset(out + used, 0, size_t(rowBytes - used));
  }
  pendingPacket_->pts = pendingPacket_->dts = timing.displayTime;
  pendingPacket_->duration = timing.duration;
  pendingPacket_->flags |= AV_PKT_FLAG_KEY;
  return 0;
}

int FFmpegMovieWriter::Drain(bool flushing) {
  // Packets of a movie whose first packet comes only now, at the end: held
  // until the last, to be given decode times of our own (DecodeTimesOf).
  const bool ownTimes = flushing && !dtsDecided_;
  std::vector<PacketPtr> held;
  for (;;) {
    int status = avcodec_receive_packet(encoder_.get(), packet_.get());
    if (status == AVERROR(EAGAIN) && !flushing) return 0;
    if (status == AVERROR_EOF) break;
    if (status < 0) return status;
    if (auto it = durations_.find(packet_->pts); it != durations_.end()) {
      packet_->duration = it->second;
      durations_.erase(it);
    }
    if (ownTimes) {
      held.emplace_back(av_packet_alloc());
      if (!held.back()) return AVERROR(ENOMEM);
      av_packet_move_ref(held.back().get(), packet_.get());
      continue;
    }
    packet_->dts = EncoderDecodeTime(packet_->pts, packet_->dts);
    if ((status = WritePacket(packet_.get())) < 0) return status;
  }
  if (!ownTimes) return 0;
  dtsDecided_ = true;
  DecodeTimesOf(held);
  for (PacketPtr& packet : held)
    if (const int status = WritePacket(packet.get()); status < 0) return status;
  return 0;
}

// libx265 makes the decode times of a movie shorter than its delay from
// frames it has not seen: a movie of one or two frames gets whatever its
// memory held (valgrind: uninitialised), and the muxer refuses the packet.
// Such a movie's packets all come out at the end, so there its decode times
// are ours, never the encoder's. Frames went in with rising display times
// s[0] < s[1] < ...; the packet k-th in decode order, showing s[r], decodes
// at s[k - d], which is never later than s[r] when d is the largest k - r;
// the first d packets decode a frame length apart before s[0]. Without
// reordering d is 0 and each packet decodes when it shows.
void FFmpegMovieWriter::DecodeTimesOf(std::vector<PacketPtr>& packets) {
  const std::vector<int64_t> shown(sentTimes_.begin(), sentTimes_.end());
  int64_t delay = 0;
  for (size_t k = 0; k < packets.size(); ++k) {
    const auto r = std::lower_bound(shown.begin(), shown.end(), packets[k]->pts) - shown.begin();
    delay = std::max(delay, int64_t(k) - int64_t(r));
  }
  for (size_t k = 0; k < packets.size(); ++k) {
    const int64_t at = int64_t(k) - delay;
    // More packets than frames sent cannot come; should they, each decodes
    // when it shows rather than at the encoder's time.
    if (shown.empty() || size_t(std::max<int64_t>(at, 0)) >= shown.size()) packets[k]->dts = packets[k]->pts;
    else if (at < 0) packets[k]->dts = shown.front() + at * firstDuration_;
    else packets[k]->dts = shown[size_t(at)];
  }
  sentTimes_.clear();
}

// A movie long enough for the encoder to give packets while frames still
// come keeps the encoder's decode times, checked once on its first packet:
// no later than the packet's display time and no earlier than the frames sent
// so far reach. Otherwise the frames held back before the first packet make
// the delay, as above.
int64_t FFmpegMovieWriter::EncoderDecodeTime(int64_t pts, int64_t encoderDts) {
  if (sentTimes_.empty()) return encoderDts;
  if (!dtsDecided_) {
    dtsDecided_ = true;
    const int64_t reach = sentEnd_ - sentTimes_.front();
    ownDts_ = encoderDts == AV_NOPTS_VALUE || encoderDts > pts || encoderDts < pts - reach;
    delay_ = static_cast<int64_t>(sentTimes_.size()) - 1;
  }
  const int64_t k = packetsOut_++;
  if (!ownDts_) {
    sentTimes_.pop_front();
    return encoderDts;
  }
  if (k < delay_) return sentTimes_.front() - (delay_ - k) * firstDuration_;
  const int64_t dts = sentTimes_.front();
  sentTimes_.pop_front();
  return dts;
}

int FFmpegMovieWriter::PooledPicture(FramePtr* out) {
  // The encoder's threads hold a few pictures at a time; reusing their
  // memory keeps the resident size flat and spares the page faults of a
  // fresh block per frame.
  const int size = av_image_get_buffer_size(encoderFormat_, settings_.width, settings_.height, 64);
  if (size <= 0) return size < 0 ? size : AVERROR(EINVAL);
  if (!pool_ || poolSize_ != size) {
    pool_.reset(av_buffer_pool_init(size_t(size) + 64, nullptr));
    poolSize_ = size;
  }
  if (!pool_) return AVERROR(ENOMEM);
  FramePtr picture(av_frame_alloc());
  if (!picture) return AVERROR(ENOMEM);
  picture->buf[0] = av_buffer_pool_get(pool_.get());
  if (!picture->buf[0]) return AVERROR(ENOMEM);
  picture->width = settings_.width;
  picture->height = settings_.height;
  picture->format = encoderFormat_;
  uint8_t* base = reinterpret_cast<uint8_t*>(
      (reinterpret_cast<uintptr_t>(picture->buf[0]->data) + 63) & ~uintptr_t(63));
  const int filled = av_image_fill_arrays(picture->data, picture->linesize, base, encoderFormat_,
                                          settings_.width, settings_.height, 64);
  if (filled < 0) return filled;
  *out = std::move(picture);
  return 0;
}

int FFmpegMovieWriter::TakePicture(const PixelBuffer& frame, const FrameTiming& timing) {
  FramePtr picture;
  int status = PooledPicture(&picture);
  if (status < 0) return status;
  UnpackParams params;
  params.matrix = ConversionMatrix(color_, settings_.width, settings_.height);
  if (significantBits_ >= 10 && significantBits_ <= 16) params.v216Bits = significantBits_;
  params.fullRangeYCbCr = IsJpegRange(encoderFormat_);
  status = unpacker_.Unpack(frame.base(), frame.bytesPerRow(), frame.pixelFormat(), frame.width(),
                            frame.height(), params, picture.get());
  if (status < 0) return status;
  picture->pts = timing.displayTime;
  durations_[timing.displayTime] = timing.duration;
  pendingPicture_ = std::move(picture);
  return 0;
}

int FFmpegMovieWriter::CompletePending() {
  if (!pending_) return 0;
  pending_ = false;
  int status = 0;
  if (pendingPicture_) {
    const int64_t pts = pendingPicture_->pts;
    status = avcodec_send_frame(encoder_.get(), pendingPicture_.get());
    pendingPicture_.reset();
    if (status < 0) {
      durations_.erase(pts);
    } else {
      if (sentTimes_.empty() && packetsOut_ == 0) firstDuration_ = durations_[pts];
      sentTimes_.push_back(pts);
      sentEnd_ = pts + durations_[pts];
      status = Drain(false);
    }
  } else {
    status = WritePacket(pendingPacket_.get());
  }
  if (status < 0) {
    // A file that can no longer be written stays failed; an encoder that
    // refused one frame may take the next.
    if (file_.error() < 0) status_ = file_.error();
    deferred_ = status;
  }
  return status;
}

int FFmpegMovieWriter::WriteFrame(const PixelBuffer& frame, const FrameTiming& timing,
                                  const ColorDescription& color, int significantBits) {
  if (finished_) return AVERROR(EINVAL);
  CompletePending();
  if (status_ < 0) return status_;
  if (deferred_ < 0) return std::exchange(deferred_, 0);
  if (!frame || frame.width() != settings_.width || frame.height() != settings_.height ||
      !FindDeliveredFormat(frame.pixelFormat()) ||
      uint64_t(frame.bytesPerRow()) <
          MinBytesPerRow(frame.pixelFormat(), static_cast<uint32_t>(frame.width())))
    return AVERROR(EINVAL);
  if (timing.duration <= 0) return AVERROR(EINVAL);
  int status = 0;
  if (!started_) {
    color_ = color;
    significantBits_ = significantBits;
    if ((status = BeginMovie(frame.pixelFormat())) < 0) {
      status_ = status;
      return status;
    }
  }
  {
    // The host may shrink its surface while its rows are copied.
    const MappedReadGuard guard(frame.base(), size_t(frame.bytesPerRow()) * size_t(frame.height()));
    status = passThrough_ && frame.pixelFormat() == entry_.storedLayout ? TakePassThrough(frame, timing)
                                                                        : TakePicture(frame, timing);
    if (guard.faulted()) {
      if (frame.surface()) frame.surface()->MarkDamaged();
      pendingPicture_.reset();
      durations_.erase(timing.displayTime);
      return AVERROR(EFAULT);
    }
  }
  if (status < 0) return status;
  pending_ = true;
  videoEnd_ = std::max(videoEnd_, timing.displayTime + timing.duration);
  return 0;
}

std::string FFmpegMovieWriter::TemporaryPath(const char* what) {
  // Beside the output (the same file system, so the audio data is one copy
  // away from its place), hidden, and removed when the movie is finished.
  const std::filesystem::path out(path_);
  const std::string name = "." + out.filename().string() + "." + what + "-" +
                           std::to_string(getpid()) + "-" + std::to_string(temporaryCount_++) +
                           ".mov";
  std::string path = (out.parent_path() / name).string();
  temporaries_.push_back(path);
  return path;
}

int FFmpegMovieWriter::AddAudio(const std::string& source, MediaTime start, MediaTime end,
                                AudioCopyResult* result) {
  if (finished_) return AVERROR(EINVAL);
  const std::string temp = TemporaryPath("audio");
  const int status = CopyAudio(source, start, end, temp, result);
  if (status < 0) return status;
  audio_.push_back({temp, *result});
  return 0;
}

void FFmpegMovieWriter::RemoveTemporaries() {
  for (const std::string& f : temporaries_) ::unlink(f.c_str());
  temporaries_.clear();
  audio_.clear();
}

int FFmpegMovieWriter::EditFinishedMovie() {
  if (significantBits_ <= 0 && audio_.empty()) return 0;
  // The descriptor's own file, not the path again: it may have been moved.
  std::unique_ptr<MovieBoxEditor> editor;
  int status = MovieBoxEditor::Open("/proc/self/fd/" + std::to_string(file_.fd()), &editor);
  if (status < 0) return status;
  if (significantBits_ > 0 && significantBits_ < 256) {
    const uint8_t bits = static_cast<uint8_t>(significantBits_);
    if ((status = editor->SetVideoSampleExtension(FourCC("sgbt"), {&bits, 1})) < 0) return status;
  }
  for (const CopiedAudio& audio : audio_) {
    std::string track = audio.path;
    // Audio longer than the video ends with it.
    const int64_t audioEnd = av_rescale(audio.result.duration, settings_.timeScale,
                                        std::max(audio.result.timeScale, 1));
    if (audioEnd > videoEnd_) {
      track = TemporaryPath("cut");
      AudioCopyResult cut;
      status = CopyAudio(audio.path, MediaTime{0, 1}, MediaTime{videoEnd_, settings_.timeScale},
                         track, &cut);
      if (status < 0) return status;
    }
    if ((status = editor->AddTracksFrom(track)) < 0) return status;
  }
  return editor->Commit();
}

int FFmpegMovieWriter::Finish() {
  if (finished_) return status_;
  CompletePending();
  finished_ = true;
  if (!file_ || !mux_) return status_;  // never started: nothing to finish
  int status = status_;
  if (status >= 0 && !started_) {
    // A movie without frames still gets its (empty) video track.
    status = BeginMovie(0);
  }
  if (status >= 0 && encoder_ && (!passThrough_ || !sentTimes_.empty() || packetsOut_ > 0) &&
      headerWritten_) {
    status = avcodec_send_frame(encoder_.get(), nullptr);
    if (status >= 0) status = Drain(true);
  }
  if (headerWritten_) {
    const int trailer = av_write_trailer(mux_.get());
    if (status >= 0) status = trailer;
  }
  const int flushed = file_.Finish();
  if (status >= 0) status = flushed;
  if (status >= 0 && headerWritten_) status = EditFinishedMovie();
  RemoveTemporaries();
  encoder_.reset();
  mux_.reset();
  file_ = OutputFile();  // closes the descriptor and with it the lock
  status_ = status < 0 ? status : 0;
  return status_;
}

}  // namespace

int MovieWriter::Create(const std::string& path, const WriterSettings& settings,
                        std::unique_ptr<MovieWriter>* out) {
  QuietFFmpegLog();
  if (settings.width <= 0 || settings.height <= 0 || settings.timeScale <= 0 ||
      !(settings.frameRate > 0))
    return AVERROR(EINVAL);
  // A folder that is not there is said before anything is tried.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  struct stat where {};
  if (!folder.empty() && ::stat(folder.c_str(), &where) != 0) return AVERROR(errno);
  if (!folder.empty() && !S_ISDIR(where.st_mode)) return AVERROR(ENOTDIR);
  const EncoderEntry* entry = FindEncoderEntry(settings.codec, settings.variant);
  if (!entry) return AVERROR_ENCODER_NOT_FOUND;
  auto writer = std::make_unique<FFmpegMovieWriter>(path, settings, *entry);
  if (const int status = writer->CheckEncoder(); status < 0) return status;
  int fd = -1;
  if (const int status = OpenOutputPath(path, &fd); status < 0) return status;
  // Another writer of this file holds the lock for as long as it writes.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    return AVERROR(e == EINTR ? EWOULDBLOCK : e);
  }
  if (::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    return AVERROR(e);
  }
  if (const int status = writer->Start(fd); status < 0) return status;
  *out = std::move(writer);
  return 0;
}

}  // namespace mh::media
