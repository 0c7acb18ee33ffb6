#include "platform/media/write/MovieWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "platform/media/FFmpegPtr.h"
#include "platform/media/FourCC.h"
#include "platform/media/Interrupt.h"
#include "platform/media/PixelFormats.h"
#include "platform/media/StatusText.h"
#include "platform/media/FileBytes.h"
#include "platform/media/boxes/BoxBytes.h"
#include "platform/media/boxes/BoxEditor.h"
#include "platform/media/boxes/BoxReader.h"
#include "platform/media/convert/FrameUnpacker.h"
#include "platform/media/read/InputFile.h"
#include "platform/media/write/Delivery.h"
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
  const int m = color.matrix;
  if (color.present && (m == 1 || m == 6 || m == 7 || m == 9)) return m;  // 9: BT.2020
  return (width < 720 || height < 480) ? 6 : 1;
}

// Bytes of one row of a layout as an uncompressed sample stores it: whole
// units, no padding beyond the unit ('v210' units are 48 pixels, 128 bytes).
int StoredRowBytes(uint32_t layout, int width) {
  const DeliveredFormat* f = FindDeliveredFormat(layout);
  if (!f) return 0;
  return static_cast<int>((int64_t(width) + f->unitPixels - 1) / f->unitPixels * f->unitBytes);
}

// Temporaries of the movie at `out` are hidden files beside it named after it.
std::string TemporaryPrefix(const std::filesystem::path& out) {
  return "." + out.filename().string() + ".";
}

// Removes the temporaries a writer of the movie at `path` left when it died:
// those whose lock no one holds. Called by the movie's writer, which holds the
// movie's own lock, so no other writer makes temporaries of it meanwhile.
void RemoveDeadTemporaries(const std::string& path) {
  const std::filesystem::path out(path);
  const std::filesystem::path folder = out.parent_path().empty() ? "." : out.parent_path();
  const std::string prefix = TemporaryPrefix(out);
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".mov")) continue;
    const std::string kind = name.substr(prefix.size());
    if (!kind.starts_with("audio-") && !kind.starts_with("cut-")) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(it->path().c_str(), &named) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev)
      ::unlink(it->path().c_str());
    ::close(fd);
  }
}

// Fragments are made durable at least this often in movie time (one second)
// and in bytes, so that power loss costs about a second of frames at most.
constexpr int64_t kSyncBytes = int64_t(64) << 20;
// A chunk of copied sound larger than this is not written a second time
// beside the fragments (the sound is stored in half seconds; this is far more).
constexpr uint64_t kMaxBesideChunk = 64u << 20;

// Room after the fragmented movie's movie box for the movie boxes that
// replace it as copied audio joins the movie while it is written.
constexpr uint32_t kMovieReserve = 128 << 10;

// The muxer's bytes on their way to the file. The movie is written as a
// fragmented movie behind a placeholder, which finishing turns into the
// header of the media data box spanning the fragments: the placeholder goes
// right after the first box the muxer writes (the file type box), before the
// fragmented movie's movie box. Fragments locate their data from their own
// start (default-base-is-moof), so the bytes put in move nothing.
class FragmentSink {
 public:
  explicit FragmentSink(AVIOContext* file) : file_(file) {
    // The muxer writes a box's size once the box is written, by a seek back
    // that stays inside this buffer for the boxes before the first fragment
    // (a placeholder not yet placed is not sought over).
    constexpr int kBuffer = 1 << 20;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    if (!buffer) return;
    io_.reset(avio_alloc_context(buffer, kBuffer, 1, this, nullptr, &FragmentSink::Write,
                                 &FragmentSink::Seek));
    if (!io_) av_free(buffer);
    // The gathered blocks go on to the file without another copy there.
    file_->direct = 1;
  }
  explicit operator bool() const { return io_ != nullptr; }
  AVIOContext* io() const { return io_.get(); }
  // Where the placeholder lies, once the first box has passed; 0 before.
  uint64_t placeholder() const { return placeholder_; }

  // The next fragment's movie fragment box reaches the file as a 'free' box:
  // a fragment cut off by the writer's end then reads as padding, where a
  // movie fragment box cut short would make demuxers refuse the whole file.
  // Marked (its type written) once the fragment is all in the file. Returns
  // the fragment's place in the file.
  uint64_t HideNextFragment() {
    hidden_ = avio_tell(io_.get());
    return uint64_t(hidden_) + kPlaceholderSize;
  }
  // Whether the fragment at `place` in the file (as HideNextFragment gave
  // it) went out hidden, so that its type is to be marked.
  bool Hid(uint64_t place) const {
    return hid_ >= 0 && uint64_t(hid_) + kPlaceholderSize == place;
  }

 private:
  static int Write(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<FragmentSink*>(opaque);
    if (self->placeholder_ == 0) {
      std::vector<uint8_t>& head = self->head_;
      head.insert(head.end(), data, data + size);
      if (head.size() < 8) return size;
      const uint64_t first = boxes::Bytes(head.data(), head.size()).U32(0);
      if (first < 8 || first > (1 << 20)) return AVERROR(EINVAL);
      if (head.size() < first) return size;
      self->Hide(head.data(), int64_t(head.size()), 0);
      uint8_t placeholder[kPlaceholderSize];
      FillPlaceholder(placeholder);
      avio_write(self->file_, head.data(), int(first));
      avio_write(self->file_, placeholder, int(sizeof placeholder));
      avio_write(self->file_, head.data() + first, int(head.size() - first));
      self->placeholder_ = first;
      self->position_ = int64_t(head.size());
      head.clear();
      head.shrink_to_fit();
      return size;
    }
    self->Hide(data, size, self->position_);
    self->position_ += size;
    avio_write(self->file_, data, size);
    return size;
  }

  // Writes 'free' over the type of the hidden fragment's box, if it is in
  // these `size` bytes at the muxer's offset `at`.
  void Hide(uint8_t* data, int64_t size, int64_t at) {
    static constexpr uint8_t kFree[4] = {'f', 'r', 'e', 'e'}, kMoof[4] = {'m', 'o', 'o', 'f'};
    const int64_t type = hidden_ + 4 - at;
    if (hidden_ >= 0 && type >= 0 && type + 4 <= size && std::memcmp(data + type, kMoof, 4) == 0) {
      std::memcpy(data + type, kFree, 4);
      hid_ = hidden_;
    }
  }

  // The muxer's offsets are the file's less the placeholder, past it.
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<FragmentSink*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence != SEEK_SET || self->placeholder_ == 0 || offset < int64_t(self->placeholder_))
      return AVERROR(ESPIPE);
    const int64_t at = avio_seek(self->file_, offset + int64_t(kPlaceholderSize), SEEK_SET);
    if (at < 0) return at;
    self->position_ = at - int64_t(kPlaceholderSize);
    return self->position_;
  }

  AVIOContext* file_;
  IOContextPtr io_;
  std::vector<uint8_t> head_;
  uint64_t placeholder_ = 0;
  int64_t position_ = 0;  // the muxer's offset of the next byte the context hands over
  int64_t hidden_ = -1;   // the muxer's offset of the hidden fragment
  int64_t hid_ = -1;      // the muxer's offset of the last fragment hidden
};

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
  int SetStartTimecode(std::string_view text) override {
    return ParseTimecode(text, settings_.frameRate, &timecode_);
  }

 private:
  // What the pictures say of their fields and colour, and what the finished
  // movie says of them (see Delivery.h).
  PictureDescription Picture() const;
  FinishedDescription Description() const;
  int OpenEncoder(AVPixelFormat format, CodecContextPtr* out) const;
  int BeginMovie(uint32_t frameFormat);
  int TakePassThrough(const PixelBuffer& frame, const FrameTiming& timing);
  int TakePicture(const PixelBuffer& frame, const FrameTiming& timing);
  int PooledPicture(FramePtr* out);
  int Drain(bool flushing);
  int64_t EncoderDecodeTime(int64_t pts, int64_t encoderDts);
  void DecodeTimesOf(std::vector<PacketPtr>& packets);
  int WritePacket(AVPacket* packet);
  // Writes what the muxer holds as one fragment and makes the file durable
  // when a second of movie time or kSyncBytes passed since it last was.
  int FlushFragment(int64_t end);
  // Takes what the muxer wrote up to movie time `end` as whole fragments,
  // marking the one hidden at `hidden` (0: none).
  int Settle(int64_t end, uint64_t hidden = 0);
  // The complete movie box after the last fragment, with the 'sgbt' box the
  // muxer cannot write; the placeholder becomes the media data box.
  int FinishFragments();
  // Puts the copied audio not yet in the file into it, and its track into the
  // movie box readers take, so that the sound survives the writer.
  void PlaceAudio(bool beforeFrames = false);
  // Copies of the chunks of the audio placed before the frames, written as
  // 'free' boxes after the fragment of the frame their time falls in (all of
  // those left when `all`), for the finished movie to read its sound from
  // beside the pictures of its time. Nothing reads them before then.
  int WriteAudioBeside(int64_t end, bool all);
  // The copied audio tracks, cut to the video's length, added to the
  // finished file by our own editor.
  int EditFinishedMovie();
  struct Temporary {
    std::string path;
    int fd = -1;  // holds the lock that says its writer lives
  };
  int MakeTemporary(const char* what, const Temporary** out);
  void RemoveTemporaries();

  std::string path_;
  WriterSettings settings_;
  const EncoderEntry& entry_;
  OutputFile file_;
  std::unique_ptr<FragmentSink> sink_;
  OutputContextPtr mux_;
  uint64_t fragmentsEnd_ = 0;  // the end of the last whole fragment in the file
  int64_t syncedTime_ = 0;     // movie time up to which the file was made durable
  int64_t unsyncedBytes_ = 0;
  bool synced_ = false;        // the file was made durable once
  uint64_t reserve_ = 0;       // the 'free' box room for movie boxes is taken from
  uint64_t activeMovie_ = 0;   // the movie box readers take, once written
  size_t placed_ = 0;          // copied audio in the file so far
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
    uint32_t track = 0;  // its track's id once it is in the file
    // Its track's chunks, when they are also written beside the fragments,
    // and where those copies lie so far.
    std::vector<MovieBox::Chunk> chunks;
    uint32_t chunkScale = 0;
    std::vector<uint64_t> beside;
    bool cutInEdit = false;  // cut to the video by the finishing edit
  };
  bool NeedsCut(const CopiedAudio& audio) const;
  // Audio longer than the video that the finishing edit did not cut: the
  // editor adds a cut copy of it instead.
  bool NeedsCutCopy(const CopiedAudio& audio) const { return NeedsCut(audio) && !audio.cutInEdit; }
  // The movie box readers take now.
  int ReadActiveMovie(MovieBox* movie) const;
  // Keeps of the chunks of audio the video is shorter than those the cut
  // keeps, for only they need copies beside the fragments.
  void KeepChunksBeforeTheCut(CopiedAudio& audio) const;
  // In the finishing edit: the sound tracks read from their copies beside
  // the pictures of their time where all of those were written (cut to the
  // video where it is shorter); else where they were put first.
  void PointSoundBeside(MovieBox& movie);
  std::vector<CopiedAudio> audio_;
  std::deque<Temporary> temporaries_;  // removed whatever happens; stable addresses
  TimecodeStart timecode_;
  bool described_ = false;  // the finished movie box has the description already
};

PictureDescription FFmpegMovieWriter::Picture() const {
  PictureDescription d;
  d.fieldCount = settings_.fieldCount;
  d.fieldDetail = settings_.fieldDetail;
  d.hasColour = color_.present;
  d.colour = ColourCodes{color_.primaries, color_.transfer, color_.matrix, false};
  d.mastering = color_.mastering;
  d.light = color_.light;
  return d;
}

FinishedDescription FFmpegMovieWriter::Description() const {
  FinishedDescription d;
  d.entry = &entry_;
  d.encoderFormat = encoderFormat_;
  d.fullRange = IsJpegRange(encoderFormat_);
  d.picture = Picture();
  d.timecode = timecode_;
  d.movieTimeScale = uint32_t(settings_.timeScale);
  d.videoEnd = videoEnd_;
  return d;
}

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
  if (const int status = DescribeToEncoder(entry_, Picture(), ctx.get(), options); status < 0) return status;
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
  sink_ = std::make_unique<FragmentSink>(file_.io());
  if (!*sink_) return AVERROR(ENOMEM);
  AVFormatContext* raw = nullptr;
  const int status = avformat_alloc_output_context2(&raw, nullptr, "mov", nullptr);
  if (status < 0) return status;
  mux_.reset(raw);
  mux_->pb = sink_->io();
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
  // Fragments cut by us, one a frame; the movie box comes with the first, when
  // what the codec's description needs of its first frame is known.
  DictSet(options, "movflags",
          "frag_custom+empty_moov+delay_moov+default_base_moof+skip_sidx+skip_trailer");
  AVDictionary* raw = options.release();
  status = avformat_write_header(mux_.get(), &raw);
  options.reset(raw);
  if (status < 0) return status;
  // A header the file did not take is no header either. The muxer's comes
  // with the first fragment; the file must take at least what goes before
  // the movie box (a file type box and the placeholder), or the first frame
  // fails now rather than with the next reply.
  avio_flush(sink_->io());
  avio_flush(file_.io());
  if ((status = file_.error()) < 0) return status;
  struct stat st {};
  if (fragmentsEnd_ == 0 && ::fstat(file_.fd(), &st) == 0 && st.st_size == 0) {
    static constexpr uint8_t kProbe[64] = {};
    const ssize_t put = ::pwrite(file_.fd(), kProbe, sizeof kProbe, 0);
    const int e = errno;
    if (::ftruncate(file_.fd(), 0) != 0 || put != ssize_t(sizeof kProbe))
      return AVERROR(put < 0 ? e : ENOSPC);
  }
  headerWritten_ = true;
  return 0;
}

int FFmpegMovieWriter::WritePacket(AVPacket* packet) {
  packet->stream_index = stream_->index;
  const int64_t end = packet->dts + std::max<int64_t>(packet->duration, 0);
  av_packet_rescale_ts(packet, AVRational{1, settings_.timeScale}, stream_->time_base);
  const int status = av_interleaved_write_frame(mux_.get(), packet);
  if (status < 0) return status;
  // Each frame reaches the file as a fragment of its own before its reply, so
  // that a full disk or a file size limit fails the frame it hit rather than
  // a later one, and a writer that dies leaves every frame answered for.
  return FlushFragment(end);
}

int FFmpegMovieWriter::FlushFragment(int64_t end) {
  // The first flush writes the movie box only; the frame follows with the next.
  const bool first = fragmentsEnd_ == 0;
  if (first) {
    if (const int status = av_write_frame(mux_.get(), nullptr); status < 0) return status;
    // The room for the movie boxes copied audio brings, as a 'free' box.
    reserve_ = uint64_t(avio_tell(sink_->io())) + kPlaceholderSize;
    avio_wb32(sink_->io(), kMovieReserve);
    avio_wl32(sink_->io(), MKTAG('f', 'r', 'e', 'e'));
    const std::vector<uint8_t> zeros(kMovieReserve - 8);
    avio_write(sink_->io(), zeros.data(), int(zeros.size()));
  }
  const uint64_t fragment = sink_->HideNextFragment();
  if (const int status = av_write_frame(mux_.get(), nullptr); status < 0) return status;
  // The fragment's box is marked once all of it is in the file.
  const int status = Settle(end, fragment);
  if (status < 0 && fragmentsEnd_ == 0) {
    // The first frame did not fit, but the movie box before it may have: a
    // movie without frames to finish.
    struct stat st {};
    if (sink_->placeholder() != 0 && ::fstat(file_.fd(), &st) == 0 && uint64_t(st.st_size) >= fragment)
      fragmentsEnd_ = fragment;
  }
  if (status >= 0 && first) {
    activeMovie_ = sink_->placeholder() + kPlaceholderSize;
    PlaceAudio(true);  // what was copied before the first frame
  }
  return status >= 0 ? WriteAudioBeside(end, false) : status;
}

int FFmpegMovieWriter::WriteAudioBeside(int64_t end, bool all) {
  bool wrote = false;
  for (CopiedAudio& audio : audio_) {
    while (audio.beside.size() < audio.chunks.size()) {
      const MovieBox::Chunk& c = audio.chunks[audio.beside.size()];
      if (!all && av_rescale(int64_t(c.time), settings_.timeScale, audio.chunkScale) >= end) break;
      std::vector<uint8_t> bytes;
      if (c.size <= kMaxBesideChunk) bytes.resize(size_t(c.size));
      if (bytes.size() != c.size || ReadFileBytes(file_.fd(), int64_t(c.offset), bytes.data(), bytes.size()) < 0) {
        // The finished movie reads this sound where it was first put.
        audio.chunks.clear();
        audio.beside.clear();
        break;
      }
      avio_wb32(sink_->io(), uint32_t(bytes.size() + 8));
      avio_wl32(sink_->io(), MKTAG('f', 'r', 'e', 'e'));
      audio.beside.push_back(uint64_t(avio_tell(sink_->io())) + kPlaceholderSize);
      avio_write(sink_->io(), bytes.data(), int(bytes.size()));
      wrote = true;
    }
  }
  return wrote ? Settle(end) : 0;
}

int FFmpegMovieWriter::ReadActiveMovie(MovieBox* movie) const {
  uint8_t h[8];
  int status = ReadFileBytes(file_.fd(), int64_t(activeMovie_), h, 8);
  const uint32_t size = boxes::Bytes(h, 8).U32(0);
  std::vector<uint8_t> bytes(size >= 8 ? size : 8);
  if (status >= 0) status = ReadFileBytes(file_.fd(), int64_t(activeMovie_), bytes.data(), bytes.size());
  return status >= 0 ? MovieBox::Parse(bytes, movie) : status;
}

void FFmpegMovieWriter::KeepChunksBeforeTheCut(CopiedAudio& audio) const {
  // The same cut as the finishing edit's, on the same tables.
  MovieBox movie;
  std::vector<MovieBox::Chunk> kept;
  uint32_t scale = 0;
  if (audio.chunks.empty() || ReadActiveMovie(&movie) < 0 ||
      movie.CutTrack(audio.track, videoEnd_, settings_.timeScale) < 0 ||
      movie.TrackChunks(audio.track, &kept, &scale) < 0 || kept.size() > audio.chunks.size()) {
    audio.chunks.clear();  // cut by a copy instead
    return;
  }
  audio.chunks.resize(kept.size());
}

void FFmpegMovieWriter::PlaceAudio(bool beforeFrames) {
  for (; placed_ < audio_.size() && status_ >= 0 && activeMovie_ != 0; ++placed_) {
    // The movie box readers take now, with the audio's track added for its
    // data appended as it is to the fragments.
    MovieBox movie;
    int status = ReadActiveMovie(&movie);
    bool wrote = false;
    if (status >= 0) {
      const uint64_t at = uint64_t(avio_tell(sink_->io())) + kPlaceholderSize;
      status = AddTracksWithMedia(audio_[placed_].path, at, &movie, [&](const uint8_t* p, size_t n) {
        wrote = true;
        avio_write(sink_->io(), p, int(n));
        return sink_->io()->error < 0 ? sink_->io()->error : file_.error();
      });
    }
    if (status >= 0) status = Settle(syncedTime_);
    if (status >= 0) {
      const uint64_t next = reserve_;
      const std::vector<uint8_t> serialized = movie.Serialize();
      status = ReplaceMovieBox(file_.fd(), activeMovie_, &reserve_, serialized);
      if (status >= 0) {
        activeMovie_ = next;
        // The track added is the one of the highest id.
        if (const auto boxes = ReadMovieBoxes(serialized.data(), serialized.size()))
          for (const TrackBoxes& t : boxes->tracks) audio_[placed_].track = std::max(audio_[placed_].track, t.trackId);
        CopiedAudio& a = audio_[placed_];
        if (beforeFrames && movie.TrackChunks(a.track, &a.chunks, &a.chunkScale) < 0) a.chunks.clear();
        if (a.chunkScale == 0) a.chunks.clear();
      }
    }
    if (status < 0) {
      // The audio still joins the movie when it is finished; only a media
      // data box left half written stops the writing.
      std::cerr << "movie-helper: the copied audio is not in the file before the movie is finished: "
                << StatusText(status) << "\n";
      if (wrote && fragmentsEnd_ < uint64_t(avio_tell(sink_->io())) + kPlaceholderSize)
        status_ = status;
    }
  }
}

int FFmpegMovieWriter::Settle(int64_t end, uint64_t hidden) {
  avio_flush(sink_->io());
  avio_flush(file_.io());
  if (const int status = file_.error(); status < 0) return status;
  if (sink_->io()->error < 0) return sink_->io()->error;
  const off_t here = ::lseek(file_.fd(), 0, SEEK_CUR);
  if (here < 0) return AVERROR(errno);
  if (hidden != 0 && uint64_t(here) > hidden && sink_->Hid(hidden)) {
    static constexpr uint8_t kMoof[4] = {'m', 'o', 'o', 'f'};
    if (::pwrite(file_.fd(), kMoof, 4, off_t(hidden + 4)) != 4) return AVERROR(errno ? errno : EIO);
  }
  unsyncedBytes_ += int64_t(uint64_t(here) - fragmentsEnd_);
  fragmentsEnd_ = uint64_t(here);
  if (!synced_ || unsyncedBytes_ >= kSyncBytes || end - syncedTime_ >= settings_.timeScale) {
    while (::fdatasync(file_.fd()) != 0) {
      if (errno != EINTR) return AVERROR(errno);
    }
    synced_ = true;
    syncedTime_ = end;
    unsyncedBytes_ = 0;
  }
  return 0;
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
  params.fields = settings_.fieldCount == 2;
  status = unpacker_.Unpack(frame.base(), frame.bytesPerRow(), frame.pixelFormat(), frame.width(),
                            frame.height(), params, picture.get());
  if (status < 0) return status;
  picture->pts = timing.displayTime;
  DescribePicture(Picture(), picture.get());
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

int FFmpegMovieWriter::MakeTemporary(const char* what, const Temporary** out) {
  // Beside the output (the same file system, so the audio data is one copy
  // away from its place), hidden, under a name no one can guess, made anew
  // (never through a link), and held locked for as long as this writer lives:
  // the next writer of the movie removes what a writer that died left.
  uint8_t random[8];
  if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return AVERROR(errno ? errno : EIO);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  for (uint8_t b : random) tag += {kHex[b >> 4], kHex[b & 15]};
  const std::filesystem::path movie(path_);
  const std::string path =
      (movie.parent_path() / (TemporaryPrefix(movie) + what + "-" + tag + ".mov")).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return AVERROR(errno);
  temporaries_.push_back({path, fd});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return AVERROR(errno);
  *out = &temporaries_.back();
  return 0;
}

int FFmpegMovieWriter::AddAudio(const std::string& source, MediaTime start, MediaTime end,
                                AudioCopyResult* result) {
  if (finished_) return AVERROR(EINVAL);
  const Temporary* temp = nullptr;
  int status = MakeTemporary("audio", &temp);
  if (status >= 0) status = CopyAudioTo(source, start, end, temp->fd, result);
  if (status < 0) {
    ::unlink(temporaries_.back().path.c_str());
    ::close(temporaries_.back().fd);
    temporaries_.pop_back();
    return status;
  }
  CopiedAudio audio;
  audio.path = temp->path;
  audio.result = *result;
  audio_.push_back(std::move(audio));
  PlaceAudio();
  return 0;
}

void FFmpegMovieWriter::RemoveTemporaries() {
  // Removed before their lock goes with the descriptor.
  for (const Temporary& t : temporaries_) {
    ::unlink(t.path.c_str());
    ::close(t.fd);
  }
  temporaries_.clear();
  audio_.clear();
}

int FFmpegMovieWriter::FinishFragments() {
  const int bits = significantBits_;
  const FinishedDescription description = Description();
  const int status = FinishFragmentedMovie(file_.fd(), sink_->placeholder(), fragmentsEnd_,
                                           [this, bits, &description](MovieBox& movie) {
                                             PointSoundBeside(movie);
                                             // Fields, colour and names, as the pictures were coded.
                                             int s = DescribeSampleEntry(description, movie);
                                             if (s < 0 || bits <= 0 || bits >= 256) return s;
                                             const uint8_t b = static_cast<uint8_t>(bits);
                                             return movie.SetVideoSampleExtension(FourCC("sgbt"), {&b, 1});
                                           });
  described_ = status >= 0;
  if (status < 0)
    for (CopiedAudio& a : audio_) a.cutInEdit = false;
  return status;
}

void FFmpegMovieWriter::PointSoundBeside(MovieBox& movie) {
  for (CopiedAudio& a : audio_) {
    a.cutInEdit = false;
    if (a.track == 0 || a.chunks.empty() || a.beside.size() < a.chunks.size()) continue;
    // Longer than the video, it ends with it here or by a cut copy later.
    if (NeedsCut(a) && movie.CutTrack(a.track, videoEnd_, settings_.timeScale) < 0) continue;
    a.cutInEdit = NeedsCut(a);
    movie.SetChunkOffsets(a.track, std::span(a.beside).first(a.chunks.size()));
  }
}

bool FFmpegMovieWriter::NeedsCut(const CopiedAudio& audio) const {
  return av_rescale(audio.result.duration, settings_.timeScale, std::max(audio.result.timeScale, 1)) >
         videoEnd_;
}

int FFmpegMovieWriter::EditFinishedMovie() {
  // The fragments' movie box was described as it was made; a timecode
  // track, or audio to add or cut, still needs the editor.
  if (described_ && !timecode_.present &&
      std::none_of(audio_.begin(), audio_.end(),
                   [this](const CopiedAudio& a) { return a.track == 0 || NeedsCutCopy(a); }))
    return 0;
  // The descriptor's own file, not the path again: it may have been moved.
  std::unique_ptr<MovieBoxEditor> editor;
  int status = MovieBoxEditor::Open("/proc/self/fd/" + std::to_string(file_.fd()), &editor);
  if (status < 0) return status;
  // Fields, colour, names and timecode, as the pictures were coded.
  const FinishedDescription description = Description();
  if (!described_ && (status = DescribeSampleEntry(description, editor->movie())) < 0) return status;
  if ((status = AddTimecodeTrack(description, *editor)) < 0) return status;
  for (const CopiedAudio& audio : audio_) {
    if (audio.track != 0 && !NeedsCutCopy(audio)) continue;  // in the movie already
    // Audio in the file that runs past the video gives way to its cut copy;
    // should that not fit, the movie keeps it uncut.
    if (audio.track != 0 && (status = editor->RemoveTrack(audio.track)) < 0) return status;
    std::string track = audio.path;
    // Audio longer than the video ends with it.
    if (NeedsCut(audio)) {
      const Temporary* temp = nullptr;
      if ((status = MakeTemporary("cut", &temp)) < 0) return status;
      track = temp->path;
      AudioCopyResult cut;
      status = CopyAudioTo(audio.path, MediaTime{0, 1}, MediaTime{videoEnd_, settings_.timeScale},
                           temp->fd, &cut);
      if (status < 0) return status;
    }
    if ((status = editor->AddTracksFrom(track)) < 0) return status;
  }
  return editor->Commit();
}

int FFmpegMovieWriter::Finish() {
  if (finished_) return status_;
  // A run that ends meanwhile waits for the movie; it is not cut short.
  const Uninterruptible whole;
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
  if (status >= 0 && headerWritten_) {
    // Writes the movie box when no frame did; the last frame's fragment is
    // out already.
    status = av_write_trailer(mux_.get());
    if (status >= 0) status = Settle(videoEnd_);
  }
  if (status >= 0 && headerWritten_ && fragmentsEnd_ != 0) {
    // Sound past the last frame follows it, up to the video's end where the
    // video is shorter.
    for (CopiedAudio& audio : audio_)
      if (NeedsCut(audio)) KeepChunksBeforeTheCut(audio);
    // Should that not fit, the sound is read where it was put first, and
    // finishing cuts off what was written of it.
    if (WriteAudioBeside(videoEnd_, true) < 0)
      for (CopiedAudio& audio : audio_) audio.chunks.clear();
  }
  // What the fragments hold is a movie even when writing failed: the frames
  // up to the last whole fragment.
  if (headerWritten_ && sink_->placeholder() != 0 && fragmentsEnd_ != 0) {
    const int finished = FinishFragments();
    if (status >= 0) status = finished;
  }
  if (status >= 0 && headerWritten_) status = EditFinishedMovie();
  RemoveTemporaries();
  encoder_.reset();
  mux_.reset();
  sink_.reset();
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
  if (CodesWidthWrongly(*entry, settings.width)) return AVERROR(EINVAL);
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
  RemoveDeadTemporaries(path);
  if (const int status = writer->Start(fd); status < 0) return status;
  *out = std::move(writer);
  return 0;
}

}  // namespace mh::media
