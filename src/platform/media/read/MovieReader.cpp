#include "platform/media/read/MovieReader.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

#include "platform/media/boxes/BoxReader.h"
#include "platform/media/CodecTable.h"
#include "platform/media/FFmpegPtr.h"
#include "platform/media/FileBytes.h"
#include "platform/media/FourCC.h"
#include "platform/media/Interrupt.h"
#include "platform/media/convert/FrameConverter.h"
#include "platform/media/convert/Orientation.h"
#include "platform/media/PixelFormats.h"
#include "platform/media/read/ContainerKind.h"
#include "platform/media/read/DecodedFrame.h"
#include "platform/media/Saturating.h"
#include "platform/media/StatusText.h"
#include "platform/media/read/FrameIndex.h"
#include "platform/media/read/PictureBuffers.h"
#include "platform/media/read/InputFile.h"
#include "platform/media/read/KeptPictures.h"
#include "platform/media/read/PacketPictures.h"
#include "platform/media/read/StoredRows.h"

namespace mh::media {
namespace {

// Containers without per-sample tables: their frame times come from a scan of
// the packets, and they are positioned by byte offset.
bool IsTablelessMpeg(const AVInputFormat* f) {
  static constexpr std::string_view kNames[] = {"mpeg",  "mpegts", "mpegtsraw", "mpegvideo",
                                                "h264",  "hevc",   "m4v",       "vc1",
                                                "cavsvideo", "h261", "h263"};
  for (std::string_view n : kNames)
    if (n == f->name) return true;
  return false;
}

// H.273 matrix 5 (BT.470 BG) and 6 (SMPTE 170M) are the same Rec. 601
// matrix; QuickTime names it 6.
int QuickTimeMatrix(int code) { return code == 5 ? 6 : code; }

void FieldsFromOrder(AVFieldOrder order, MovieInfo& info) {
  switch (order) {
    case AV_FIELD_PROGRESSIVE: info.fieldCount = 1; info.fieldDetail = 0; break;
    case AV_FIELD_TT: info.fieldCount = 2; info.fieldDetail = 1; break;
    case AV_FIELD_BB: info.fieldCount = 2; info.fieldDetail = 6; break;
    case AV_FIELD_TB: info.fieldCount = 2; info.fieldDetail = 9; break;
    case AV_FIELD_BT: info.fieldCount = 2; info.fieldDetail = 14; break;
    default: break;
  }
}

int32_t ClampTime(int64_t t) {
  return static_cast<int32_t>(std::clamp<int64_t>(t, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The time a decoded picture is looked for by: libavcodec's best guess,
// else the packet's.
int64_t PictureTime(const AVFrame& picture) {
  return picture.best_effort_timestamp != AV_NOPTS_VALUE ? picture.best_effort_timestamp
                                                         : picture.pts;
}

// What jumps and reading backwards may keep of the pictures decoded on the
// way to a target: a whole GOP of 1080p, and of 8-bit 4:2:0 4K up to 50
// pictures, so that the targets of a host scrubbing within a GOP come from
// here instead of another decode from its key frame (with 20 pictures of 4K
// each random frame of such a movie cost 15% more time and CPU). Let go
// once the host reads on.
constexpr size_t kKeptBytes = size_t{640} << 20;
constexpr size_t kKeptCount = 120;

// Every decoder gets every core. Reading on, the decode-ahead pipeline feeds
// it from a thread of its own while other threads convert, so its threads
// never wait for a conversion; the conversions are a tenth of its work.
constexpr int kFrameThreads = FF_THREAD_FRAME | FF_THREAD_SLICE;

int DecoderThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 2u, 16u));
}

// Each frame thread holds a picture of its own, so the frame threads'
// pictures together stay within this: about what libavcodec's own thread
// count holds at 4K in the deep formats (16 threads of 66 MB for ProRes
// 4444), which it needs there to decode at its speed (half as many threads
// decode ProRes 4444 4K a fifth slower).
constexpr int64_t kFrameThreadBytes = int64_t{1} << 30;

int FrameThreadsFor(AVPixelFormat format, int width, int height) {
  const int cores = DecoderThreads();
  const int bytes = av_image_get_buffer_size(format, width, height, 1);
  if (bytes <= 0) return cores;
  return static_cast<int>(std::clamp<int64_t>(kFrameThreadBytes / bytes, 2, cores));
}

// Mastering display primaries in units of 0.00002, luminances of 0.0001 cd/m2,
// as ST 2086 and the stream's own messages carry them.
void SetMastering(const AVMasteringDisplayMetadata& m, PictureDescription& p) {
  if (!m.has_primaries || !m.has_luminance) return;
  p.hasMastering = true;
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 2; ++k)
      p.displayPrimaries[c][k] = int(std::lround(av_q2d(m.display_primaries[c][k]) * 50000));
  for (int k = 0; k < 2; ++k) p.whitePoint[k] = int(std::lround(av_q2d(m.white_point[k]) * 50000));
  p.maxLuminance = std::llround(av_q2d(m.max_luminance) * 10000);
  p.minLuminance = std::llround(av_q2d(m.min_luminance) * 10000);
}

void SetLightLevel(const AVContentLightMetadata& l, PictureDescription& p) {
  p.hasLightLevel = true;
  p.maxContentLight = int(l.MaxCLL);
  p.maxFrameAverageLight = int(l.MaxFALL);
}

uint32_t SwapTag(uint32_t tag) {
  return (tag >> 24) | ((tag >> 8) & 0xFF00) | ((tag << 8) & 0xFF0000) | (tag << 24);
}

// libavformat names the start timecode in a "timecode" tag: on the video
// stream (a QuickTime timecode track is copied there), on the timecode
// stream itself, or on the file (MXF). Only text a timecode is made of is
// taken, so the value can travel as one field of a reply.
std::string StartTimecode(const AVFormatContext* format, int video) {
  auto tagOf = [](const AVDictionary* metadata) -> std::string {
    const AVDictionaryEntry* e = av_dict_get(metadata, "timecode", nullptr, 0);
    if (!e || !e->value[0]) return {};
    const std::string_view v(e->value);
    if (v.size() > 32 || v.find_first_not_of("0123456789:;.") != std::string_view::npos) return {};
    return std::string(v);
  };
  std::string t = tagOf(format->streams[video]->metadata);
  for (unsigned i = 0; t.empty() && i < format->nb_streams; ++i) t = tagOf(format->streams[i]->metadata);
  return t.empty() ? tagOf(format->metadata) : t;
}

class FFmpegMovieReader final : public MovieReader {
 public:
  int Open(const std::string& path, const ReadOptions& options);
  const MovieInfo& Info() const override { return info_; }
  const PictureDescription& Picture() override;
  uint32_t PreferredFormat() const override { return PreferredFormatFor(decodedFormat_); }
  ReadCounts Counts() const override { return counts_; }
  int ReadFrame(int n, uint32_t pixelFormat, const BufferAllocator& allocate,
                PixelBuffer* out) override;
  int DecodeFrame(int n, uint32_t pixelFormat, const BufferAllocator& allocate,
                  DecodedFrame* out) override;
  const ConversionParams& Conversion() const override { return params_; }

 private:
  // One video sample in decode order.
  struct Sample {
    int64_t pts = AV_NOPTS_VALUE;     // stream time base
    int64_t seekTs = AV_NOPTS_VALUE;  // what av_seek_frame finds it by
    int64_t pos = -1;                 // byte offset, for byte seeking
    int64_t dts = AV_NOPTS_VALUE;     // scanned streams: finds packets that carry no pts
    bool key = false;
    bool frame = true;  // false: a second field or a hidden picture, shown as no frame
    int64_t displayKey = 0;  // scanned streams without times: display order (PacketPictures)
  };
  // One frame in display order.
  struct Frame {
    int64_t pts = 0;
    int sample = 0;   // decode order
    int seekKey = 0;  // the key sample decoding starts from to reach it
  };

  const TrackBoxes* ChooseTracks(const std::optional<MovieBoxes>& boxes);
  void ReadVideoInfo(const TrackBoxes* track, const MovieBoxes* boxes);
  void DescribePicture(const TrackBoxes* track);
  // Mastering display and light levels the stream carries in its frames.
  void DescribeFromFrame(const AVFrame& frame);
  void ReadAudioInfo(const std::optional<MovieBoxes>& boxes);
  bool TimingFromTables(const TrackBoxes& track, uint32_t movieTimeScale);
  int TimingFromScan();
  // Elementary streams carry no times: the frames are shown in the order the
  // stream's picture order says, at the rate its timing information gives
  // (else at 25 frames a second, said on standard error).
  void TimesFromDisplayOrder(AVRational rate, std::vector<int64_t>& durations);
  void FinishFrames();
  int OpenDecoder();
  // Whether the demuxer delivers any packet of the video stream.
  bool VideoPacketReadable();
  void Undecodable(const std::string& why) const;
  // A decoder of the video stream; frame threads (with slice threads) unless
  // `threadType` says otherwise.
  int OpenVideoDecoder(int threads, int threadType, CodecContextPtr* out) const;
  // Frame threads for the reading and jump decoders, by the picture size.
  int FrameThreads() const {
    return FrameThreadsFor(decodedFormat_, info_.width, info_.height);
  }
  // The host reads on: lets go of what jumps and steps back held (the
  // single-sample decoder, the kept pictures), hundreds of MiB at 4K.
  void ReleaseJumpState();

  // Uncompressed samples that hold the delivered layout are read from the
  // file into the buffer. False when frame n is not one (or its read failed:
  // the decoder then reads it); *spare may then hold the buffer already
  // allocated for it.
  bool ReadStored(int n, uint32_t format, const BufferAllocator& allocate, PixelBuffer* spare,
                  PixelBuffer* out);

  // Key frames, and every frame of an intra-only movie: decodes frame n's
  // sample alone, read from the file, on a decoder of its own that splits the
  // picture over all cores (slice threads), so a jump neither moves nor
  // flushes the frame-threaded decoder reading on.
  int DecodeAlone(int n);

  int Position(int n);
  // Whether the decoder reaches frame n only through a seek.
  bool MustSeekFor(int n) const;
  int SeekTo(int keySample);
  enum class Found { Yes, Passed, End };
  int DecodeTo(int64_t pts, Found* found);

  FormatContextPtr format_;
  // The frame-threaded decoder Position decodes with. A jump that seeks
  // drains it once the target's last packet is in: a frame-threaded decoder
  // holds its first picture back until every thread has a packet, and the
  // pictures past the target it would decode meanwhile keep the cores from
  // the next jump and make its flush wait for them. A second decoder, to
  // spare a jump after reading on the flush of what the first still decodes,
  // would cost more to start (its threads' pictures fault in) than it spares.
  CodecContextPtr decoder_;
  PacketPtr packet_;
  FramePtr current_;   // the frame last decoded for a caller
  FramePtr scratch_;
  FrameConverter converter_;
  ConversionParams params_;

  MovieInfo info_;
  PictureDescription picture_;
  bool pictureFromFrame_ = false;  // a decoded frame's side data has been looked at
  Orientation turn_;               // what upright delivery turns each frame by
  FrameTurner turner_;
  AVPixelFormat decodedFormat_ = AV_PIX_FMT_NONE;
  int video_ = -1;
  int audio_ = -1;
  uint32_t audioTrackId_ = 0;
  bool byteSeek_ = false;
  ApertureCrop crop_;
  // The file's descriptor and whether its samples may be read as they are
  // stored: tabled, uncropped, in video range.
  int fd_ = -1;
  bool storedFrames_ = false;
  bool tabled_ = false;        // every sample's time and place come from the sample tables
  bool fragmented_ = false;    // the tables include the samples of movie fragments
  bool intraJumps_ = false;    // every sample decodes alone (DecodeAlone)
  bool keyJumps_ = false;      // key samples decode alone
  CodecContextPtr aloneDecoder_;
  FramePtr jumped_;            // the frame DecodeAlone gave
  int lastServed_ = -1;        // the frame the last read delivered
  // How DecodeTo treats the pictures before its target: a jump leaves the
  // ones nothing refers to undecoded; a step backwards keeps every one.
  bool skipBefore_ = false;
  bool keepBefore_ = false;
  int drainAfter_ = -1;          // the sample (decode order) after which DecodeTo drains
  // A jump that keeps drained the decoder: the pictures it decoded past the
  // target are kept too, before the next flush.
  bool keepRest_ = false;
  std::vector<int> lastNeeded_;  // per frame: the latest sample in decode order shown by then
  bool lastWasJump_ = false;
  KeptPictures kept_{kKeptBytes, kKeptCount};

  std::vector<Sample> samples_;
  std::vector<Frame> frames_;
  std::unordered_map<int64_t, int> sampleByPts_;
  std::unordered_map<int64_t, int> sampleByDts_;  // scanned streams only
  KeyFinder keys_{{}, {}};

  // Decoding position.
  bool mustSeek_ = true;        // the demuxer is not where the next packet is known
  ReadCounts counts_;
  int nextSample_ = 0;          // decode-order number of the next packet to read
  int lastFrame_ = -1;          // frame number of current_, -1 when none
  int64_t lastOutPts_ = AV_NOPTS_VALUE;
  bool demuxEnded_ = false;
  // The demuxer's times cannot find a packet again after a seek (elementary
  // streams carry none, MXF without an index makes them up from where it
  // lands): packets are counted from the first one, which every seek goes back
  // to, and take the times the scan gave them.
  bool countPackets_ = false;
};

int FFmpegMovieReader::Open(const std::string& path, const ReadOptions& readOptions) {
  // The edit list is applied by our own tables; the demuxer then hands out
  // every sample with its own composition time.
  InputOptions options;
  options.applyEditList = false;
  int status = OpenMovieInput(path, options, &format_);
  if (status < 0) return status;

  std::optional<MovieBoxes> boxes;
  // The boxes come from the descriptor the demuxer reads, not from the path.
  if (IsQuickTimeFamily(format_->iformat))
    boxes = ReadMovieBoxesFromDescriptor(MovieInputDescriptor(format_.get()));
  fragmented_ = boxes && boxes->fragmented;
  const TrackBoxes* videoTrack = ChooseTracks(boxes);
  ReadAudioInfo(boxes);
  if (video_ < 0) return 0;

  info_.hasVideo = true;
  ReadVideoInfo(videoTrack, boxes ? &*boxes : nullptr);
  DescribePicture(videoTrack);
  if (readOptions.upright) {
    turn_ = Orientation{picture_.rotation, picture_.flip};
    if (turn_.SwapsSides()) std::swap(info_.width, info_.height);
  }
  info_.timecode = StartTimecode(format_.get(), video_);
  // Each step below can take long on a large movie; between them the
  // process may ask for the open to stop (the scan asks throughout).
  if (InterruptRequested()) return AVERROR_EXIT;
  const bool tabled = videoTrack && boxes && TimingFromTables(*videoTrack, boxes->movieTimeScale);
  if (!tabled) {
    info_.isMpeg = IsTablelessMpeg(format_->iformat);
    byteSeek_ = info_.isMpeg && !(format_->iformat->flags & AVFMT_NO_BYTE_SEEK);
    if ((status = TimingFromScan()) < 0) return status;
  }
  if (InterruptRequested()) return AVERROR_EXIT;
  tabled_ = tabled;
  FinishFrames();
  params_ = ConversionFor(info_);
  fd_ = MovieInputDescriptor(format_.get());
  {
    const AVCodecParameters& par = *format_->streams[video_]->codecpar;
    storedFrames_ = tabled && fd_ >= 0 && !turn_.Turns() && !info_.fullRange &&
                    par.color_range != AVCOL_RANGE_JPEG &&
                    !crop_.left && !crop_.top && !crop_.right && !crop_.bottom;
    const AVCodecDescriptor* desc = avcodec_descriptor_get(par.codec_id);
    const AVCodec* codec = avcodec_find_decoder(par.codec_id);
    intraJumps_ = tabled && fd_ >= 0 && desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY) && codec &&
                  (codec->capabilities & AV_CODEC_CAP_SLICE_THREADS) &&
                  std::all_of(samples_.begin(), samples_.end(), [](const Sample& s) { return s.key; });
    // A key sample of a decoder that keeps its parameters in the stream's
    // own header (the codecs that thread do) decodes alone to its picture;
    // palettes may come with the first packet instead, so those do not.
    const AVPixFmtDescriptor* pixels = av_pix_fmt_desc_get(decodedFormat_);
    keyJumps_ = tabled && fd_ >= 0 && codec && pixels && !(pixels->flags & AV_PIX_FMT_FLAG_PAL) &&
                (codec->capabilities & (AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_FRAME_THREADS));
  }
  packet_.reset(av_packet_alloc());
  current_.reset(av_frame_alloc());
  scratch_.reset(av_frame_alloc());
  if (!packet_ || !current_ || !scratch_) return AVERROR(ENOMEM);
  // One rule for video this helper cannot decode: no decoder for its codec,
  // or samples that the file does not hold (a reference movie's data lies in
  // other files, which are never opened). The open fails and says why;
  // damage in the samples themselves is no such case.
  if ((status = OpenDecoder()) < 0) {
    Undecodable(StatusText(status));
    return status;
  }
  if (tabled && !frames_.empty() && !VideoPacketReadable()) {
    Undecodable("its samples are not in this file");
    return AVERROR_INVALIDDATA;
  }
  return 0;
}

const TrackBoxes* FFmpegMovieReader::ChooseTracks(const std::optional<MovieBoxes>& boxes) {
  auto streamFor = [&](uint32_t trackId, AVMediaType type) -> int {
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVStream* s = format_->streams[i];
      if (s->id == static_cast<int>(trackId) && s->codecpar->codec_type == type &&
          !(s->disposition & AV_DISPOSITION_ATTACHED_PIC))
        return static_cast<int>(i);
    }
    return -1;
  };
  const TrackBoxes* videoTrack = nullptr;
  if (boxes) {
    for (const TrackBoxes& t : boxes->tracks) {
      if (!t.enabled) continue;
      if (t.handler == FourCC("vide") && video_ < 0) {
        video_ = streamFor(t.trackId, AVMEDIA_TYPE_VIDEO);
        if (video_ >= 0) videoTrack = &t;
      } else if (t.handler == FourCC("soun") && audio_ < 0) {
        audio_ = streamFor(t.trackId, AVMEDIA_TYPE_AUDIO);
        if (audio_ >= 0) audioTrackId_ = t.trackId;
      }
    }
    return videoTrack;
  }
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const AVStream* s = format_->streams[i];
    if (s->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && video_ < 0) video_ = int(i);
    if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && audio_ < 0) audio_ = int(i);
  }
  return nullptr;
}

void FFmpegMovieReader::ReadVideoInfo(const TrackBoxes* track, const MovieBoxes*) {
  const AVStream* st = format_->streams[video_];
  const AVCodecParameters& par = *st->codecpar;
  decodedFormat_ = static_cast<AVPixelFormat>(par.format);
  info_.width = par.width;
  info_.height = par.height;
  info_.sourceBitDepth = BitDepthOf(decodedFormat_);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(decodedFormat_);
  info_.fullRange = par.color_range == AVCOL_RANGE_JPEG ||
                    (desc && std::string_view(desc->name).substr(0, 4) == "yuvj");
  info_.chromaLocation = par.chroma_location;

  if (track) {
    info_.codecType = track->sampleFormat;
    if (track->hasFiel) {
      info_.fieldCount = track->fielCount;
      info_.fieldDetail = track->fielDetail;
    }
    info_.significantBits = track->significantBits;
    if (track->hasColor) {
      info_.hasColor = true;
      info_.colorPrimaries = track->colorPrimaries;
      info_.colorTransfer = track->colorTransfer;
      info_.colorMatrix = QuickTimeMatrix(track->colorMatrix);
      info_.fullRange = info_.fullRange || track->colorFullRange;
    }
    if (track->clap) {
      if (const auto crop = CropForAperture(*track->clap, par.width, par.height)) {
        crop_ = *crop;
        info_.width = par.width - crop->left - crop->right;
        info_.height = par.height - crop->top - crop->bottom;
      }
    }
  } else {
    info_.codecType = VideoCodecFourcc(par);
    if (!info_.codecType && par.codec_tag) info_.codecType = SwapTag(par.codec_tag);
    FieldsFromOrder(par.field_order, info_);
    if (par.color_space != AVCOL_SPC_UNSPECIFIED || par.color_primaries != AVCOL_PRI_UNSPECIFIED ||
        par.color_trc != AVCOL_TRC_UNSPECIFIED) {
      info_.hasColor = true;
      // FFmpeg's colour enums carry the H.273 code points QuickTime uses too.
      info_.colorPrimaries = par.color_primaries;
      info_.colorTransfer = par.color_trc;
      info_.colorMatrix = QuickTimeMatrix(par.color_space);
    }
  }
}

void FFmpegMovieReader::DescribePicture(const TrackBoxes* track) {
  const AVStream* st = format_->streams[video_];
  const AVCodecParameters& par = *st->codecpar;
  PictureDescription& p = picture_;
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix && size >= 9 * sizeof(int32_t)) {
    int32_t m[9];
    std::memcpy(m, matrix, sizeof m);
    const Orientation o = OrientationOfMatrix(m);
    p.rotation = o.rotation;
    p.flip = o.flip;
  }
  // The sample description's 'colr' where it has one, else what the stream
  // says; FFmpeg's colour enums are the same code points.
  if (track && track->hasColor) {
    p.primaries = track->colorPrimaries;
    p.transfer = track->colorTransfer;
    p.matrix = track->colorMatrix;
  } else {
    p.primaries = par.color_primaries;
    p.transfer = par.color_trc;
    p.matrix = par.color_space;
  }
  p.fullRange = info_.fullRange;
  const AVRational sar = st->sample_aspect_ratio.num > 0 ? st->sample_aspect_ratio
                                                         : par.sample_aspect_ratio;
  if (sar.num > 0 && sar.den > 0) {
    p.sarNum = sar.num;
    p.sarDen = sar.den;
  }
  if (const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size);
      m && size >= sizeof(AVMasteringDisplayMetadata))
    SetMastering(*reinterpret_cast<const AVMasteringDisplayMetadata*>(m), p);
  if (const uint8_t* l = av_stream_get_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size);
      l && size >= sizeof(AVContentLightMetadata))
    SetLightLevel(*reinterpret_cast<const AVContentLightMetadata*>(l), p);
}

void FFmpegMovieReader::DescribeFromFrame(const AVFrame& frame) {
  if (pictureFromFrame_) return;
  pictureFromFrame_ = true;
  // What the container says comes first.
  if (const AVFrameSideData* sd =
          av_frame_get_side_data(&frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
      sd && !picture_.hasMastering && sd->size >= sizeof(AVMasteringDisplayMetadata))
    SetMastering(*reinterpret_cast<const AVMasteringDisplayMetadata*>(sd->data), picture_);
  if (const AVFrameSideData* sd = av_frame_get_side_data(&frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
      sd && !picture_.hasLightLevel && sd->size >= sizeof(AVContentLightMetadata))
    SetLightLevel(*reinterpret_cast<const AVContentLightMetadata*>(sd->data), picture_);
}

const PictureDescription& FFmpegMovieReader::Picture() {
  if (!pictureFromFrame_ && !frames_.empty() && !(picture_.hasMastering && picture_.hasLightLevel)) {
    if (lastFrame_ < 0) Position(0);
    if (lastFrame_ >= 0) DescribeFromFrame(*current_);
    pictureFromFrame_ = true;
  }
  return picture_;
}

void FFmpegMovieReader::ReadAudioInfo(const std::optional<MovieBoxes>& boxes) {
  if (audio_ < 0) return;
  const AVStream* st = format_->streams[audio_];
  info_.hasAudio = true;
  info_.audioFormat = AudioCodecFourcc(st->codecpar->codec_id);
  if (boxes) {
    for (const TrackBoxes& t : boxes->tracks)
      if (t.trackId == audioTrackId_) {
        info_.audioTimeScale = static_cast<int32_t>(t.mediaTimeScale);
        info_.audioDuration = static_cast<int64_t>(t.mediaDuration);
        return;
      }
  }
  const int rate = st->codecpar->sample_rate;
  info_.audioTimeScale = rate;
  if (rate <= 0) return;
  if (st->duration != AV_NOPTS_VALUE)
    info_.audioDuration = av_rescale_q(st->duration, st->time_base, AVRational{1, rate});
  else if (format_->duration != AV_NOPTS_VALUE)
    info_.audioDuration = av_rescale_q(format_->duration, AV_TIME_BASE_Q, AVRational{1, rate});
}

bool FFmpegMovieReader::TimingFromTables(const TrackBoxes& track, uint32_t movieTimeScale) {
  AVStream* st = format_->streams[video_];
  const size_t count = track.sampleCount ? track.sampleCount : track.durations.size();
  // The demuxer's index must hold the tables' samples. Of a fragmented movie
  // it may hold more: the samples of a fragment that was cut off, whose data
  // the tables leave out.
  const size_t indexed = static_cast<size_t>(avformat_index_get_entries_count(st));
  if (indexed != count && !(fragmented_ && indexed > count)) return false;
  if (track.mediaTimeScale == 0 || st->time_base.num != 1 ||
      st->time_base.den != static_cast<int>(track.mediaTimeScale))
    return false;

  samples_.assign(count, {});
  int64_t dts = 0;
  int64_t displayDuration = 0;
  for (size_t i = 0; i < count; ++i) {
    const int64_t d = i < track.durations.size() ? track.durations[i] : 0;
    const int64_t offset = i < track.compositionOffsets.size() ? track.compositionOffsets[i] : 0;
    samples_[i].pts = dts + offset;
    samples_[i].seekTs = avformat_index_get_entry(st, static_cast<int>(i))->timestamp;
    samples_[i].key = !track.hasSyncTable;
    dts += d;
    displayDuration += d;
  }
  for (uint32_t s : track.syncSamples)
    if (s >= 1 && s <= count) samples_[s - 1].key = true;

  int64_t end = 0;
  const std::vector<DisplayedSample> shown = DisplayOrder(track, movieTimeScale, &end);
  frames_.clear();
  info_.frameTimes.clear();
  for (const DisplayedSample& d : shown) {
    frames_.push_back({samples_[d.sample].pts, static_cast<int>(d.sample), 0});
    info_.frameTimes.push_back(ClampTime(d.movieTime));
  }
  info_.timeScale = static_cast<int32_t>(movieTimeScale);
  info_.endTime = ClampTime(end);
  if (count > 0 && displayDuration > 0)
    info_.frameRate = double(count) * track.mediaTimeScale / double(displayDuration);
  return true;
}

int FFmpegMovieReader::TimingFromScan() {
  AVStream* st = format_->streams[video_];
  for (unsigned i = 0; i < format_->nb_streams; ++i)
    if (int(i) != video_) format_->streams[i]->discard = AVDISCARD_ALL;
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return AVERROR(ENOMEM);
  std::vector<int64_t> durations;
  PacketPictures pictures(*st->codecpar);
  int status = 0;
  while ((status = av_read_frame(format_.get(), pkt.get())) >= 0) {
    if (pkt->stream_index == video_) {
      Sample s;
      s.pts = pkt->pts;
      s.dts = pkt->dts;
      s.pos = pkt->pos;
      s.frame = pictures.Classify(*pkt) == PacketPicture::Frame;
      // Decoding starts at a frame, never at its second field.
      s.key = s.frame && (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      s.displayKey = pictures.displayKey();
      samples_.push_back(s);
      durations.push_back(pkt->duration);
    }
    av_packet_unref(pkt.get());
  }
  // The end of the file, or damage from which on nothing more is read; but a
  // stopped scan is no movie.
  if (status == AVERROR_EXIT || InterruptRequested()) return AVERROR_EXIT;
  const bool timeless = std::all_of(samples_.begin(), samples_.end(), [](const Sample& s) {
    return s.pts == AV_NOPTS_VALUE && s.dts == AV_NOPTS_VALUE;
  });
  if (timeless && !samples_.empty()) {
    // Pictures decoded in another order than shown, and nothing that tells
    // the order: no frame could be found by its time.
    if (!pictures.knowsOrder() && st->codecpar->video_delay > 0) {
      std::fprintf(stderr, "The video stream carries no times and its display order is not known here\n");
      return AVERROR_PATCHWELCOME;
    }
    TimesFromDisplayOrder(pictures.frameRate(), durations);
  }
  // MXF without an index table gives no pts to I and P pictures, and its
  // seek guesses a place from the bit rate and sets its clock to the time
  // asked for, wherever it landed (with an index every packet has a pts).
  // Other containers find a packet again by its times after a seek.
  countPackets_ = timeless || (std::string_view(format_->iformat->name) == "mxf" &&
                               std::any_of(samples_.begin(), samples_.end(), [](const Sample& s) {
                                 return s.pts == AV_NOPTS_VALUE;
                               }));
  {
    std::vector<int64_t> pts(samples_.size()), dts(samples_.size());
    for (size_t i = 0; i < samples_.size(); ++i) {
      pts[i] = samples_[i].pts;
      dts[i] = samples_[i].dts;
    }
    FillMissingPts(pts, dts, durations);
    for (size_t i = 0; i < samples_.size(); ++i) samples_[i].pts = pts[i];
  }
  // Packets without any timestamp cannot be found again; they are not frames.
  {
    size_t kept = 0;
    for (size_t i = 0; i < samples_.size(); ++i)
      if (countPackets_ && samples_[i].pts == AV_NOPTS_VALUE) {
        // Counted packets keep their place; a time nobody can give is no frame.
        samples_[i].frame = samples_[i].key = false;
        samples_[kept] = samples_[i];
        durations[kept] = durations[i];
        ++kept;
      } else if (samples_[i].pts != AV_NOPTS_VALUE) {
        samples_[kept] = samples_[i];
        durations[kept] = durations[i];
        ++kept;
      }
    samples_.resize(kept);
    durations.resize(kept);
  }
  // Key frames are found again by their presentation time (what demuxers
  // without byte seeking index) or by their byte offset.
  for (Sample& s : samples_) s.seekTs = s.pts;
  // Counted packets are decoded from the first one.
  if (countPackets_)
    for (size_t i = 0; i < samples_.size(); ++i) samples_[i].key = i == 0;
  std::vector<int> order;
  for (size_t i = 0; i < samples_.size(); ++i)
    if (samples_[i].frame) order.push_back(static_cast<int>(i));
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return samples_[a].pts < samples_[b].pts; });
  const AVRational tb = st->time_base;
  info_.timeScale = tb.den;
  frames_.clear();
  info_.frameTimes.clear();
  if (order.empty()) return 0;
  // Movie time starts at the first frame: the stream's own origin (an MPEG
  // clock value, an offset start) is not part of the movie.
  const int64_t origin = samples_[order.front()].pts;
  for (int i : order) {
    frames_.push_back({samples_[i].pts, i, 0});
    info_.frameTimes.push_back(ClampTime(SatMul(SatSub(samples_[i].pts, origin), tb.num)));
  }
  int64_t lastDuration = durations[order.back()];
  if (lastDuration <= 0 && order.size() > 1)
    lastDuration = SatSub(samples_[order.back()].pts, samples_[order[order.size() - 2]].pts);
  if (lastDuration <= 0) {
    const AVRational rate = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) lastDuration = av_rescale_q(1, av_inv_q(rate), tb);
  }
  int64_t end = SatAdd(samples_[order.back()].pts, std::max<int64_t>(lastDuration, 0));
  // The last frame lasts until its second field ends.
  for (size_t i = 0; i < samples_.size(); ++i)
    if (!samples_[i].frame && samples_[i].pts > samples_[order.back()].pts)
      end = std::max(end, SatAdd(samples_[i].pts, std::max<int64_t>(durations[i], 0)));
  info_.endTime = ClampTime(SatMul(SatSub(end, origin), tb.num));
  if (info_.isMpeg && !pictures.sawFields() && !timeless) {
    const AVRational rate = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) info_.frameRate = av_q2d(rate);
  }
  if (info_.frameRate == 0 && end > origin)
    info_.frameRate = double(frames_.size()) / (double(SatSub(end, origin)) * av_q2d(tb));
  return 0;
}

void FFmpegMovieReader::TimesFromDisplayOrder(AVRational rate, std::vector<int64_t>& durations) {
  if (rate.num <= 0 || rate.den <= 0) {
    rate = AVRational{25, 1};
    std::fprintf(stderr, "The video stream states no frame rate: it is read at 25 frames a second\n");
  }
  const AVRational tb = format_->streams[video_]->time_base;
  const int64_t step = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), tb));
  std::vector<size_t> shown;
  for (size_t i = 0; i < samples_.size(); ++i)
    if (samples_[i].frame) shown.push_back(i);
  std::stable_sort(shown.begin(), shown.end(), [&](size_t a, size_t b) {
    return samples_[a].displayKey < samples_[b].displayKey;
  });
  for (size_t rank = 0; rank < shown.size(); ++rank)
    samples_[shown[rank]].pts = SatMul(static_cast<int64_t>(rank), step);
  // A second field is shown half a frame after its first.
  int64_t last = 0;
  for (size_t i = 0; i < samples_.size(); ++i) {
    if (samples_[i].frame) last = samples_[i].pts;
    else samples_[i].pts = SatAdd(last, step / 2);
    durations[i] = samples_[i].frame ? step : step - step / 2;
  }
  info_.frameRate = av_q2d(rate);
}

void FFmpegMovieReader::FinishFrames() {
  for (unsigned i = 0; i < format_->nb_streams; ++i)
    if (int(i) != video_) format_->streams[i]->discard = AVDISCARD_ALL;
  sampleByPts_.clear();
  sampleByDts_.clear();
  sampleByPts_.reserve(samples_.size());
  // A hidden picture may carry the time of the frame after it: the time
  // names the frame.
  for (size_t i = 0; i < samples_.size(); ++i)
    if (samples_[i].frame) sampleByPts_.emplace(samples_[i].pts, int(i));
  for (size_t i = 0; i < samples_.size(); ++i) {
    if (!samples_[i].frame) sampleByPts_.emplace(samples_[i].pts, int(i));
    if (samples_[i].dts != AV_NOPTS_VALUE) sampleByDts_.emplace(samples_[i].dts, int(i));
  }
  std::vector<int> keys;
  std::vector<int64_t> keyPts;
  for (size_t i = 0; i < samples_.size(); ++i)
    if (samples_[i].key) {
      keys.push_back(int(i));
      keyPts.push_back(samples_[i].pts);
    }
  keys_ = KeyFinder(std::move(keys), keyPts);
  for (Frame& f : frames_) f.seekKey = keys_.StartKey(f.sample, f.pts);
  lastNeeded_.resize(frames_.size());
  int latest = -1;
  for (size_t i = 0; i < frames_.size(); ++i)
    lastNeeded_[i] = latest = std::max(latest, frames_[i].sample);
}

bool FFmpegMovieReader::VideoPacketReadable() {
  bool found = false;
  while (!found && av_read_frame(format_.get(), packet_.get()) >= 0) {
    found = packet_->stream_index == video_;
    av_packet_unref(packet_.get());
  }
  mustSeek_ = true;
  return found;
}

void FFmpegMovieReader::Undecodable(const std::string& why) const {
  char code[5] = {};
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(info_.codecType >> (24 - 8 * i));
    code[i] = c >= 0x20 && c < 0x7F ? c : '?';
  }
  std::fprintf(stderr, "The video ('%s') cannot be decoded here: %s\n", code, why.c_str());
}

int FFmpegMovieReader::OpenDecoder() {
  if (const int status = OpenVideoDecoder(FrameThreads(), kFrameThreads, &decoder_);
      status < 0)
    return status;
  if (decodedFormat_ == AV_PIX_FMT_NONE) {
    decodedFormat_ = decoder_->pix_fmt;
    info_.sourceBitDepth = BitDepthOf(decodedFormat_);
  }
  return 0;
}

int FFmpegMovieReader::OpenVideoDecoder(int threads, int threadType,
                                        CodecContextPtr* out) const {
  const AVStream* st = format_->streams[video_];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return AVERROR_DECODER_NOT_FOUND;
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) return AVERROR(ENOMEM);
  int status = avcodec_parameters_to_context(decoder.get(), st->codecpar);
  if (status < 0) return status;
  decoder->pkt_timebase = st->time_base;
  decoder->thread_count = threads;
  decoder->thread_type = threadType;
  UsePictureBuffers(decoder.get());
  if ((status = avcodec_open2(decoder.get(), codec, nullptr)) < 0) return status;
  *out = std::move(decoder);
  return 0;
}

void FFmpegMovieReader::ReleaseJumpState() {
  if (!aloneDecoder_ && kept_.count() == 0) return;
  kept_.Clear();
  aloneDecoder_.reset();
  jumped_.reset();
  // Pictures are large blocks that malloc keeps in its arenas once freed;
  // handing them back is what makes the memory go.
  malloc_trim(0);
}

int FFmpegMovieReader::SeekTo(int keySample) {
  ++counts_.seeks;
  // The flush would wait for what a drained decoder still decodes anyway.
  for (; keepRest_ && avcodec_receive_frame(decoder_.get(), scratch_.get()) == 0;
       av_frame_unref(scratch_.get())) {
    ++counts_.decodedFrames;
    const int64_t t = PictureTime(*scratch_);
    if (t != AV_NOPTS_VALUE && !(scratch_->flags & AV_FRAME_FLAG_CORRUPT))
      kept_.Keep(scratch_.get(), t);
  }
  keepRest_ = false;
  avcodec_flush_buffers(decoder_.get());
  if (countPackets_) keySample = 0;
  const Sample& s = samples_[keySample];
  int status = -1;
  if ((countPackets_ || byteSeek_) && s.pos >= 0)
    status = av_seek_frame(format_.get(), video_, s.pos, AVSEEK_FLAG_BYTE);
  if (status < 0) status = av_seek_frame(format_.get(), video_, s.seekTs, AVSEEK_FLAG_BACKWARD);
  mustSeek_ = status < 0;
  nextSample_ = keySample;
  lastFrame_ = -1;
  lastOutPts_ = AV_NOPTS_VALUE;
  demuxEnded_ = false;
  return status < 0 ? status : 0;
}

int FFmpegMovieReader::DecodeTo(int64_t pts, Found* found) {
  AVCodecContext* const decoder = decoder_.get();
  int failures = 0;
  for (;;) {
    int status = avcodec_receive_frame(decoder, scratch_.get());
    if (status == 0) {
      ++counts_.decodedFrames;
      const int64_t t = PictureTime(*scratch_);
      if (t != AV_NOPTS_VALUE) lastOutPts_ = t;
      if (t == pts) {
        av_frame_unref(current_.get());
        av_frame_move_ref(current_.get(), scratch_.get());
        *found = (current_->flags & AV_FRAME_FLAG_CORRUPT) ? Found::Passed : Found::Yes;
        return 0;
      }
      if (keepBefore_ && t != AV_NOPTS_VALUE && t < pts &&
          !(scratch_->flags & AV_FRAME_FLAG_CORRUPT))
        kept_.Keep(scratch_.get(), t);
      av_frame_unref(scratch_.get());
      if (t != AV_NOPTS_VALUE && t > pts) {
        *found = Found::Passed;
        return 0;
      }
      continue;
    }
    if (status == AVERROR_EOF) {
      *found = Found::End;
      return 0;
    }
    if (status != AVERROR(EAGAIN)) {
      // A damaged picture: later ones may still decode.
      if (++failures > 64) return status;
      continue;
    }
    if (demuxEnded_) {
      // Drained already and still nothing: the decoder has ended.
      *found = Found::End;
      return 0;
    }
    status = av_read_frame(format_.get(), packet_.get());
    if (status < 0) {
      // End of file, or data missing from a truncated file: drain the decoder
      // so that the frames it still holds come out.
      demuxEnded_ = true;
      avcodec_send_packet(decoder, nullptr);
      continue;
    }
    if (packet_->stream_index != video_) {
      av_packet_unref(packet_.get());
      continue;
    }
    if (countPackets_) {
      if (static_cast<size_t>(nextSample_) < samples_.size()) {
        packet_->pts = samples_[static_cast<size_t>(nextSample_)].pts;
        packet_->dts = samples_[static_cast<size_t>(nextSample_)].dts;
      }
      ++nextSample_;
    } else {
      if (packet_->pts == AV_NOPTS_VALUE && packet_->dts != AV_NOPTS_VALUE) {
        // The decoder is given the pts the scan worked out, so that the frame
        // comes out with the time it is looked for by.
        if (auto it = sampleByDts_.find(packet_->dts); it != sampleByDts_.end())
          packet_->pts = samples_[it->second].pts;
      }
      if (auto it = sampleByPts_.find(packet_->pts); it != sampleByPts_.end())
        nextSample_ = it->second + 1;
      else
        ++nextSample_;
    }
    // Pictures before the target that no other picture refers to are not
    // needed on the way to it.
    decoder->skip_frame =
        skipBefore_ && packet_->pts != AV_NOPTS_VALUE && packet_->pts < pts ? AVDISCARD_NONREF
                                                                           : AVDISCARD_DEFAULT;
    status = avcodec_send_packet(decoder, packet_.get());
    av_packet_unref(packet_.get());
    if (status >= 0) ++counts_.packets;
    if (drainAfter_ >= 0 && nextSample_ > drainAfter_ && status >= 0) {
      // Everything the target needs is in: drain, so that it comes out now.
      demuxEnded_ = true;
      mustSeek_ = true;
      keepRest_ = keepBefore_;
      avcodec_send_packet(decoder, nullptr);
      continue;
    }
    if (status == AVERROR(ENOMEM)) return status;
    if (status < 0 && ++failures > 64) return status;
  }
}

int FFmpegMovieReader::DecodeAlone(int n) {
  AVStream* st = format_->streams[video_];
  const int sample = frames_[static_cast<size_t>(n)].sample;
  const AVIndexEntry* entry = avformat_index_get_entry(st, sample);
  if (!entry || entry->pos < 0 || entry->size <= 0) return AVERROR_INVALIDDATA;
  if (!aloneDecoder_) {
    if (const int status = OpenVideoDecoder(DecoderThreads(), FF_THREAD_SLICE, &aloneDecoder_);
        status < 0)
      return status;
  }
  if (!jumped_) {
    jumped_.reset(av_frame_alloc());
    if (!jumped_) return AVERROR(ENOMEM);
  }
  PacketPtr packet(av_packet_alloc());
  if (!packet) return AVERROR(ENOMEM);
  if (const int status = av_new_packet(packet.get(), entry->size); status < 0) return status;
  if (const int status = ReadFileBytes(fd_, entry->pos, packet->data, size_t(entry->size));
      status < 0)
    return status;
  packet->pts = packet->dts = samples_[static_cast<size_t>(sample)].pts;
  packet->flags |= AV_PKT_FLAG_KEY;
  av_frame_unref(jumped_.get());
  int status = avcodec_send_packet(aloneDecoder_.get(), packet.get());
  if (status >= 0) ++counts_.packets;
  if (status >= 0) status = avcodec_receive_frame(aloneDecoder_.get(), jumped_.get());
  if (status == AVERROR(EAGAIN)) {
    // A decoder that holds pictures back gives this one up when drained.
    avcodec_send_packet(aloneDecoder_.get(), nullptr);
    status = avcodec_receive_frame(aloneDecoder_.get(), jumped_.get());
    avcodec_flush_buffers(aloneDecoder_.get());
  }
  if (status < 0) return status;
  if (jumped_->flags & AV_FRAME_FLAG_CORRUPT) return AVERROR_INVALIDDATA;
  ++counts_.decodedFrames;
  return 0;
}

bool FFmpegMovieReader::MustSeekFor(int n) const {
  // Decode on when the target is the next frame, or when no key frame lies
  // between the demuxer's position and the target; otherwise one seek.
  const Frame& frame = frames_[static_cast<size_t>(n)];
  if (lastFrame_ == n) return false;
  return mustSeek_ || (lastOutPts_ != AV_NOPTS_VALUE && lastOutPts_ >= frame.pts) ||
         (n != lastFrame_ + 1 && frame.seekKey > nextSample_);
}

int FFmpegMovieReader::Position(int n) {
  const Frame& frame = frames_[n];
  if (lastFrame_ == n) return 0;
  bool seek = MustSeekFor(n);
  // With frame threads the demuxer reaches the end of the file while the last
  // frames are still inside the decoder: draining it serves them, so the end
  // of input alone is no reason to seek (decoding on finds out otherwise and
  // falls back to seeking below).

  // Should the demuxer land later than asked, or a frame be lost, start from
  // the key frame before, and finally from the first.
  int key = frame.seekKey;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (seek) {
      if (const int status = SeekTo(key); status < 0) return status;
    }
    Found found = Found::End;
    if (const int status = DecodeTo(frame.pts, &found); status < 0) {
      mustSeek_ = true;
      return status;
    }
    if (found == Found::Yes) {
      lastFrame_ = n;
      return 0;
    }
    if (key == 0) break;
    key = attempt == 0 ? keys_.KeyBefore(key) : 0;
    seek = true;
    drainAfter_ = -1;  // a damaged stream: decode on from the earlier key frame
  }
  mustSeek_ = true;
  lastFrame_ = -1;
  return AVERROR_INVALIDDATA;
}

int FFmpegMovieReader::ReadFrame(int n, uint32_t pixelFormat, const BufferAllocator& allocate,
                                 PixelBuffer* out) {
  if (!out) return AVERROR(EINVAL);
  DecodedFrame frame;
  if (const int status = DecodeFrame(n, pixelFormat, allocate, &frame); status < 0) return status;
  return FinishFrame(frame, converter_, turner_, params_, allocate, out);
}

int FFmpegMovieReader::DecodeFrame(int n, uint32_t pixelFormat, const BufferAllocator& allocate,
                                   DecodedFrame* out) {
  if (!out) return AVERROR(EINVAL);
  if (!info_.hasVideo || n < 0 || static_cast<size_t>(n) >= frames_.size())
    return AVERROR(EINVAL);
  const uint32_t format = pixelFormat ? pixelFormat : PreferredFormat();
  if (!FindDeliveredFormat(format)) return AVERROR(EINVAL);
  out->format = format;
  PixelBuffer spare;
  if (storedFrames_ && ReadStored(n, format, allocate, &spare, &out->buffer)) {
    lastServed_ = n;
    return 0;
  }
  // A jump finds its target among the pictures earlier jumps decoded on
  // their way, or, to a key frame or any frame of an intra-only movie,
  // decodes it alone: one sample, the picture split over the cores, and the
  // reading decoder neither moved nor flushed. Reading on, and any sample
  // that does not decode alone, goes through the decoder.
  const AVFrame* source = nullptr;
  const bool jump = n != lastServed_ + 1 && n != lastFrame_;
  const bool alone =
      intraJumps_ || (keyJumps_ && samples_[size_t(frames_[size_t(n)].sample)].key);
  if (const AVFrame* kept = jump ? kept_.Find(frames_[static_cast<size_t>(n)].pts) : nullptr) {
    source = kept;
  } else if (alone && jump && DecodeAlone(n) == 0) {
    source = jumped_.get();
  } else {
    // A step backwards within the GOP, or to the frame just before: the
    // pictures decoded on the way are the next ones asked for.
    const bool back =
        lastServed_ >= 0 && n < lastServed_ &&
        (n == lastServed_ - 1 || frames_[static_cast<size_t>(n)].seekKey ==
                                     frames_[static_cast<size_t>(lastServed_)].seekKey);
    // A jump that seeks drains the decoder once the target is in reach (the
    // first after reading on too): what the host asks next is as likely
    // another jump as the frame after. A jump the decoder reaches by decoding
    // on stays undrained, so that reading on from there costs nothing more.
    const bool seeks = MustSeekFor(n);
    const bool drain = jump && seeks;
    if (n == lastServed_ + 1 && !lastWasJump_) ReleaseJumpState();
    // Every jump keeps what it decodes on the way, for the jumps after it;
    // a step backwards keeps every picture, the others leave those nothing
    // refers to undecoded. So does reading on from a drained decoder.
    keepBefore_ = jump;
    skipBefore_ = !back && (jump || seeks);
    // Packets are counted by sample only where the tables list every one.
    drainAfter_ = drain && tabled_ ? lastNeeded_[static_cast<size_t>(n)] : -1;
    const int status = Position(n);
    keepBefore_ = skipBefore_ = false;
    drainAfter_ = -1;
    if (status < 0) return status;
    source = current_.get();
  }
  lastServed_ = n;
  lastWasJump_ = jump;
  DescribeFromFrame(*source);

  // A new reference to the picture, not a copy: the reader keeps its own.
  FramePtr view(av_frame_clone(source));
  if (!view) return AVERROR(ENOMEM);
  if (crop_.left || crop_.top || crop_.right || crop_.bottom) {
    view->crop_left = static_cast<size_t>(crop_.left);
    view->crop_top = static_cast<size_t>(crop_.top);
    view->crop_right = static_cast<size_t>(crop_.right);
    view->crop_bottom = static_cast<size_t>(crop_.bottom);
    if (const int status = av_frame_apply_cropping(view.get(), AV_FRAME_CROP_UNALIGNED);
        status < 0)
      return status;
  }
  out->picture = std::move(view);
  out->buffer = std::move(spare);
  out->turn = turn_;
  return 0;
}

bool FFmpegMovieReader::ReadStored(int n, uint32_t format, const BufferAllocator& allocate,
                                   PixelBuffer* spare, PixelBuffer* out) {
  AVStream* st = format_->streams[video_];
  const AVIndexEntry* entry = avformat_index_get_entry(st, frames_[static_cast<size_t>(n)].sample);
  if (!entry || entry->pos < 0) return false;
  const std::optional<StoredRows> rows = StoredRowsFor(*st->codecpar, format, entry->size);
  if (!rows) return false;
  const int width = st->codecpar->width;
  const int height = st->codecpar->height;
  const int bytesPerRow = BytesPerRowFor(format, width);
  PixelBuffer buffer = allocate(width, height, bytesPerRow, format);
  if (!buffer || buffer.bytesPerRow() < bytesPerRow || buffer.width() != width ||
      buffer.height() != height)
    return false;
  if (ReadStoredRows(fd_, entry->pos, *rows, width, height, buffer.base(), buffer.bytesPerRow()) <
      0) {
    *spare = std::move(buffer);
    return false;
  }
  *out = std::move(buffer);
  return true;
}

}  // namespace

size_t DecodedFrame::PictureBytes() const { return picture ? PictureBytesOf(*picture) : 0; }

int FinishFrame(DecodedFrame& frame, FrameConverter& converter, FrameTurner& turner,
                const ConversionParams& params, const BufferAllocator& allocate,
                PixelBuffer* out) {
  if (!frame.picture) {
    if (!frame.buffer) return AVERROR(EINVAL);
    *out = std::move(frame.buffer);
    return 0;
  }
  // Upright delivery turns the picture before it is converted, so that each
  // sample moves once and the conversion writes the buffer once.
  const AVFrame* upright = frame.picture.get();
  if (const int status = turner.Turn(*frame.picture, frame.turn, &upright); status < 0)
    return status;
  const int bytesPerRow = BytesPerRowFor(frame.format, upright->width);
  if (bytesPerRow <= 0) return AVERROR(EINVAL);
  PixelBuffer buffer =
      frame.buffer ? std::move(frame.buffer)
                   : allocate(upright->width, upright->height, bytesPerRow, frame.format);
  if (!buffer) return AVERROR(ENOMEM);
  if (buffer.bytesPerRow() < bytesPerRow || buffer.width() != upright->width ||
      buffer.height() != upright->height)
    return AVERROR(EINVAL);
  const int status =
      converter.Convert(*upright, frame.format, params, buffer.base(), buffer.bytesPerRow());
  if (status < 0) return status;
  *out = std::move(buffer);
  return 0;
}

std::unique_ptr<MovieReader> MovieReader::Open(const std::string& path, int* status,
                                               const ReadOptions& options) {
  auto reader = std::make_unique<FFmpegMovieReader>();
  const int result = reader->Open(path, options);
  if (status) *status = result < 0 ? result : 0;
  if (result < 0) return nullptr;
  return reader;
}

}  // namespace mh::media
