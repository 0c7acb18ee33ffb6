#include "platform/media/write/AudioCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "platform/media/CodecTable.h"
#include "platform/media/FFmpegPtr.h"
#include "platform/media/read/ContainerKind.h"
#include "platform/media/read/InputFile.h"
#include "platform/media/write/OutputFile.h"

namespace mh::media {
namespace {

// What a file may claim before its figures are used in arithmetic.
constexpr int kMaxSampleRate = 1 << 24;
constexpr int kMaxChannels = 1024;
constexpr int64_t kMaxTimestamp = int64_t(1) << 60;

int ChooseAudioStream(const AVFormatContext& f) {
  const bool quickTime = IsQuickTimeFamily(f.iformat);
  for (unsigned i = 0; i < f.nb_streams; ++i) {
    const AVStream* s = f.streams[i];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    // libavformat marks the tracks whose header has the enabled flag as default.
    if (quickTime && !(s->disposition & AV_DISPOSITION_DEFAULT)) continue;
    return static_cast<int>(i);
  }
  return AVERROR_STREAM_NOT_FOUND;
}

bool UsableTimestamp(int64_t ts) {
  return ts != AV_NOPTS_VALUE && ts > -kMaxTimestamp && ts < kMaxTimestamp;
}

// Movie time 0 in the audio stream's time base.
int64_t MovieOrigin(const AVFormatContext& f, const AVStream& audio) {
  // With the edit lists applied, the demuxer's timestamps are movie time.
  if (IsQuickTimeFamily(f.iformat)) return 0;
  for (unsigned i = 0; i < f.nb_streams; ++i) {
    const AVStream* s = f.streams[i];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
        (s->disposition & AV_DISPOSITION_ATTACHED_PIC))
      continue;
    if (UsableTimestamp(s->start_time)) {
      const int64_t origin = av_rescale_q(s->start_time, s->time_base, audio.time_base);
      if (UsableTimestamp(origin)) return origin;
    }
    break;
  }
  return UsableTimestamp(audio.start_time) ? audio.start_time : 0;
}

class AudioCopier {
 public:
  explicit AudioCopier(const std::string& destPath, int destFd = -1)
      : destPath_(destPath), destFd_(destFd) {}
  int Run(const std::string& sourcePath, MediaTime start, MediaTime end, AudioCopyResult* result);
  // Whether destPath was made by this copy (and must go again on failure).
  bool created() const { return created_; }

 private:
  int OpenSource(const std::string& path);
  // Positions the demuxer before the range's first packet.
  int SeekToRange(bool quickTime);
  // Back to the start of the file.
  int Rewind();
  int Copy();
  // Copies what of one source packet lies in the range. `position` and
  // `samples` are where it starts in movie time and how long it lasts, in
  // samples.
  int Take(AVPacket* pkt, int64_t position, int64_t samples);
  int Write(AVPacket* pkt, int64_t outPts, int64_t samples);
  int OpenDestination();
  int FinishDestination();

  const std::string destPath_;
  const int destFd_;  // written instead of a new file at destPath_ when >= 0
  FormatContextPtr in_;
  const AVStream* audio_ = nullptr;
  int rate_ = 0;
  int blockAlign_ = 0;  // PCM: bytes per sample frame; 0 for compressed audio
  int priming_ = 0;     // packets kept before the range for the decoder (CodecTable)
  int64_t origin_ = 0;  // movie time 0, in the audio stream's time base
  int64_t first_ = 0;   // the range in samples of movie time: [first_, end_)
  int64_t end_ = 0;
  bool checkSeek_ = false;  // the next packet read tells whether the seek overshot

  OutputFile file_;
  OutputContextPtr mux_;
  AVStream* out_ = nullptr;
  bool created_ = false;
  bool written_ = false;
  // The last priming_ packets before the range, held until the range's first
  // one comes.
  struct Held {
    PacketPtr pkt;
    int64_t at = 0, length = 0;
  };
  std::deque<Held> held_;
  int64_t outEnd_ = 0;  // end of the last sample written, in samples from movie time 0
};

int AudioCopier::Run(const std::string& sourcePath, MediaTime start, MediaTime end,
                     AudioCopyResult* result) {
  if (start.scale <= 0 || end.scale <= 0 || start.value < 0) return AVERROR(EINVAL);
  const AVRational startScale{1, start.scale}, endScale{1, end.scale};
  if (av_compare_ts(start.value, startScale, end.value, endScale) >= 0) return AVERROR(EINVAL);
  int status = OpenSource(sourcePath);
  if (status < 0) return status;

  first_ = av_rescale_rnd(start.value, rate_, start.scale, AV_ROUND_DOWN);
  end_ = av_rescale_rnd(end.value, rate_, end.scale, AV_ROUND_UP);
  // Times too far out for 64 bits of samples: no audio begins there, and an
  // end that far means the rest of the stream.
  if (first_ < 0 || first_ >= kMaxTimestamp) return AVERROR(ENODATA);
  if (end_ < 0 || end_ > kMaxTimestamp) end_ = kMaxTimestamp;

  if ((status = SeekToRange(IsQuickTimeFamily(in_->iformat))) < 0) return status;
  if ((status = Copy()) < 0) return status;
  if (!written_) return AVERROR(ENODATA);
  if ((status = FinishDestination()) < 0) return status;
  if (result) {
    result->format = AudioCodecFourcc(audio_->codecpar->codec_id);
    result->timeScale = rate_;
    result->duration = outEnd_;
  }
  return 0;
}

int AudioCopier::OpenSource(const std::string& path) {
  int status = OpenMovieInput(path, InputOptions{}, &in_);
  if (status < 0) return status;
  const int index = ChooseAudioStream(*in_);
  if (index < 0) return index;
  audio_ = in_->streams[index];
  for (unsigned i = 0; i < in_->nb_streams; ++i)
    if (static_cast<int>(i) != index) in_->streams[i]->discard = AVDISCARD_ALL;

  const AVCodecParameters& par = *audio_->codecpar;
  const AVOutputFormat* mov = av_guess_format("mov", nullptr, nullptr);
  if (!mov) return AVERROR_MUXER_NOT_FOUND;
  // Only codecs QuickTime has a sample description format for; the muxer
  // would write others under a made-up code.
  if (avformat_query_codec(mov, par.codec_id, FF_COMPLIANCE_NORMAL) != 1) return AVERROR(ENOTSUP);
  if (par.sample_rate <= 0 || par.sample_rate > kMaxSampleRate) return AVERROR_INVALIDDATA;
  const int channels = par.ch_layout.nb_channels;
  if (channels <= 0 || channels > kMaxChannels) return AVERROR_INVALIDDATA;
  if (audio_->time_base.num <= 0 || audio_->time_base.den <= 0) return AVERROR_INVALIDDATA;
  rate_ = par.sample_rate;
  if (IsPcmAudio(par.codec_id)) {
    const int bits = av_get_exact_bits_per_sample(par.codec_id);
    if (bits <= 0 || bits % 8 != 0) return AVERROR(ENOTSUP);
    blockAlign_ = bits / 8 * channels;
  } else {
    priming_ = std::clamp(AudioPrimingPackets(par.codec_id), 0, 16);
  }
  origin_ = MovieOrigin(*in_, *audio_);
  return 0;
}

int AudioCopier::SeekToRange(bool quickTime) {
  if (first_ <= 0) return 0;
  const int64_t offset =
      av_rescale_q_rnd(first_, AVRational{1, rate_}, audio_->time_base, AV_ROUND_DOWN);
  if (!UsableTimestamp(offset)) return 0;  // read from the start
  int64_t target = origin_ + offset;
  // The priming packets lie before the one that overlaps the start; a frame
  // length unknown here is taken generously (seeking early only reads more).
  if (priming_ > 0) {
    const int64_t frame = audio_->codecpar->frame_size > 0 ? audio_->codecpar->frame_size : 4096;
    target -= av_rescale_q(priming_ * frame, AVRational{1, rate_}, audio_->time_base);
  }
  // A QuickTime file's sample index finds the packet at or before the target
  // exactly. Other containers are searched by timestamp, which lands near the
  // target, and the first packets after a jump into an MPEG stream can be
  // pieces of frames: start a second early, and look at where it landed.
  if (!quickTime) target -= av_rescale_q(1, AVRational{1, 1}, audio_->time_base);
  if (av_seek_frame(in_.get(), audio_->index, target, AVSEEK_FLAG_BACKWARD) >= 0) {
    checkSeek_ = !quickTime;
    return 0;
  }
  // A failed search leaves the demuxer wherever it looked last.
  return Rewind();
}

int AudioCopier::Rewind() {
  // Byte 0 is the start of every container that can seek by bytes.
  if (!(in_->iformat->flags & AVFMT_NO_BYTE_SEEK))
    return av_seek_frame(in_.get(), -1, 0, AVSEEK_FLAG_BYTE);
  const int64_t start = UsableTimestamp(audio_->start_time) ? audio_->start_time : 0;
  return av_seek_frame(in_.get(), audio_->index, start, AVSEEK_FLAG_BACKWARD);
}

int AudioCopier::Copy() {
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return AVERROR(ENOMEM);
  const AVRational samples{1, rate_};
  // Packet lengths the demuxer leaves out are taken as the codec's frame.
  int64_t length = audio_->codecpar->frame_size > 0 ? audio_->codecpar->frame_size : 0;
  int64_t next = AV_NOPTS_VALUE;  // where the packet after the last one read begins
  for (;;) {
    int status = av_read_frame(in_.get(), pkt.get());
    if (status == AVERROR_EOF) return 0;
    if (status < 0) return status;
    if (pkt->stream_index != audio_->index || pkt->size <= 0) {
      av_packet_unref(pkt.get());
      continue;
    }
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    int64_t at = UsableTimestamp(ts)
                     ? av_rescale_q_rnd(ts - origin_, audio_->time_base, samples, AV_ROUND_NEAR_INF)
                     : AV_NOPTS_VALUE;
    if (!UsableTimestamp(at)) at = next;
    if (at == AV_NOPTS_VALUE) {
      av_packet_unref(pkt.get());  // cannot be placed in time
      continue;
    }
    if (checkSeek_) {
      checkSeek_ = false;
      if (at > first_) {
        // Landed past the start of the range: what overlaps it lies before.
        av_packet_unref(pkt.get());
        if ((status = Rewind()) < 0) return status;
        continue;
      }
    }
    // Audio packets arrive in time order: nothing further is in the range.
    if (at >= end_) {
      av_packet_unref(pkt.get());
      return 0;
    }
    if (blockAlign_ > 0)
      length = pkt->size / blockAlign_;
    else if (pkt->duration > 0 && pkt->duration < kMaxTimestamp)
      length = std::clamp<int64_t>(
          av_rescale_q_rnd(pkt->duration, audio_->time_base, samples, AV_ROUND_NEAR_INF), 0,
          kMaxTimestamp);
    next = at + length;
    status = Take(pkt.get(), at, length);
    av_packet_unref(pkt.get());
    if (status < 0) return status;
  }
}

int AudioCopier::Take(AVPacket* pkt, int64_t position, int64_t samples) {
  if (blockAlign_ > 0) {
    // PCM: exactly the samples in the range.
    const int64_t from = std::max(position, first_);
    const int64_t to = std::min(position + samples, end_);
    if (to <= from) return 0;
    pkt->data += (from - position) * blockAlign_;
    pkt->size = static_cast<int>((to - from) * blockAlign_);
    // Samples follow each other without gaps: a QuickTime sound track of
    // PCM has no other timing.
    return Write(pkt, written_ ? outEnd_ : from - first_, to - from);
  }
  // Compressed: the whole packet when any of it is in the range. One whose
  // length is unknown counts as an instant.
  const bool overlaps =
      position < end_ && (samples > 0 ? position + samples > first_ : position >= first_);
  if (!overlaps) {
    // Before the range: the latest such packets prime the decoder for the
    // range's first one. Their samples are before movie time 0, hidden by
    // the edit list like the part of the first packet before the start.
    if (priming_ > 0 && !written_ && position < first_) {
      Held h{PacketPtr(av_packet_clone(pkt)), position, samples};
      if (!h.pkt) return AVERROR(ENOMEM);
      held_.push_back(std::move(h));
      if (held_.size() > size_t(priming_)) held_.pop_front();
    }
    return 0;
  }
  if (!written_ && !held_.empty()) {
    // Written without gaps before the first packet, wherever the source's
    // timestamps put them.
    std::vector<int64_t> starts(held_.size());
    int64_t next = position;
    for (size_t i = held_.size(); i-- > 0;) {
      const int64_t gap = std::max<int64_t>(0, next - held_[i].at);
      next -= held_[i].length > 0 ? std::min(held_[i].length, gap) : gap;
      starts[i] = next;
    }
    for (size_t i = 0; i < held_.size(); ++i) {
      const int64_t end = i + 1 < held_.size() ? starts[i + 1] : position;
      if (const int status = Write(held_[i].pkt.get(), starts[i] - first_, end - starts[i]);
          status < 0)
        return status;
    }
    held_.clear();
  }
  int64_t outPts = position - first_;  // negative for the packet that overlaps the start
  // A packet that would overlap the one before (the timestamps of a damaged
  // stream) follows it: the muxer takes only increasing times.
  if (written_ && outPts < outEnd_) outPts = outEnd_;
  return Write(pkt, outPts, samples);
}

int AudioCopier::Write(AVPacket* pkt, int64_t outPts, int64_t samples) {
  if (!mux_) {
    if (const int status = OpenDestination(); status < 0) return status;
  }
  pkt->stream_index = out_->index;
  pkt->pts = pkt->dts = outPts;
  pkt->duration = samples;
  pkt->pos = -1;
  pkt->flags &= AV_PKT_FLAG_KEY;
  av_packet_rescale_ts(pkt, AVRational{1, rate_}, out_->time_base);
  written_ = true;
  outEnd_ = outPts + samples;
  // Takes the packet's reference. Inserts the bitstream filters the muxer
  // asks for (ADTS headers of AAC from MPEG streams become the 'esds').
  return av_interleaved_write_frame(mux_.get(), pkt);
}

int AudioCopier::OpenDestination() {
  int status = 0;
  if (destFd_ >= 0) {
    const int fd = ::fcntl(destFd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return AVERROR(errno);
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      status = AVERROR(errno);
      ::close(fd);
      return status;
    }
    file_ = OutputFile(fd);
    if (!file_) return AVERROR(ENOMEM);
  } else {
    file_ = OutputFile::CreateNew(destPath_, &status);
    if (status < 0) return status;
  }
  created_ = true;

  AVFormatContext* raw = nullptr;
  status = avformat_alloc_output_context2(&raw, av_guess_format("mov", nullptr, nullptr), nullptr,
                                          nullptr);
  if (status < 0) return status;
  mux_.reset(raw);
  mux_->pb = file_.io();
  mux_->flags |= AVFMT_FLAG_CUSTOM_IO;
  out_ = avformat_new_stream(mux_.get(), nullptr);
  if (!out_) return AVERROR(ENOMEM);
  if ((status = avcodec_parameters_copy(out_->codecpar, audio_->codecpar)) < 0) return status;
  out_->codecpar->codec_tag = 0;  // the muxer picks QuickTime's code for the codec
  out_->time_base = AVRational{1, rate_};

  DictionaryPtr options;
  const std::string rate = std::to_string(rate_);
  DictSet(options, "movie_timescale", rate.c_str());
  // Negative timestamps reach the muxer, which hides them with an edit.
  DictSet(options, "avoid_negative_ts", "disabled");
  AVDictionary* rawOptions = options.release();
  status = avformat_init_output(mux_.get(), &rawOptions);
  options.reset(rawOptions);
  // The muxer refuses a stream it cannot describe in a QuickTime movie (Opus,
  // FLAC, TrueHD are written only to MP4) with EINVAL.
  if (status == AVERROR(EINVAL)) return AVERROR(ENOTSUP);
  if (status < 0) return status;
  // Every option must have been taken, or the time scales are not what the
  // header says.
  if (av_dict_count(options.get()) > 0) return AVERROR_OPTION_NOT_FOUND;
  if ((status = avformat_write_header(mux_.get(), nullptr)) < 0) return status;
  return file_.error();
}

int AudioCopier::FinishDestination() {
  const int status = av_write_trailer(mux_.get());
  const int flushed = file_.Finish();
  return status < 0 ? status : flushed;
}

}  // namespace

int CopyAudio(const std::string& sourcePath, MediaTime start, MediaTime end,
              const std::string& destPath, AudioCopyResult* result) {
  QuietFFmpegLog();
  int status = 0;
  bool created = false;
  {
    AudioCopier copier(destPath);
    status = copier.Run(sourcePath, start, end, result);
    created = copier.created();
  }  // the muxer and the descriptor are gone before the file is
  if (status < 0 && created) ::unlink(destPath.c_str());
  return status;
}

int CopyAudioTo(const std::string& sourcePath, MediaTime start, MediaTime end, int destFd,
                AudioCopyResult* result) {
  QuietFFmpegLog();
  if (destFd < 0) return AVERROR(EINVAL);
  int status = 0;
  {
    AudioCopier copier({}, destFd);
    status = copier.Run(sourcePath, start, end, result);
  }
  if (status < 0) {
    while (::ftruncate(destFd, 0) != 0 && errno == EINTR) {
    }
  }
  return status;
}

}  // namespace mh::media
