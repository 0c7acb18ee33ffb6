#include "platform/media/read/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include "platform/media/Interrupt.h"

namespace mh::media {
namespace {

// The demuxers a movie file may be read by: the containers a movie comes in
// (QuickTime / ISO, MPEG program and transport streams, AVI, Matroska / WebM,
// MXF, DV, FLV, ASF, IVF, NUT, Ogg, GXF, YUV4MPEG), the elementary video
// streams the reader serves by a packet scan, and the sound files a host copies
// audio from (MP3, ADTS AAC, AC-3, E-AC-3, WAV, Wave64, AIFF, CAF, FLAC). Each
// reads its one file only.
// Left out on purpose: playlists and manifests (hls, dash,
// webm_dash_manifest), scripts (concat, ffmetadata), image sequences and
// single images (image2, the *_pipe image readers: not movies, and image2
// expands patterns into other files' names), network session descriptions
// (sdp, rtsp) and raw formats that need the caller to describe them.
constexpr const char kAllowedDemuxers[] =
    "mov,mpeg,mpegts,mpegtsraw,mpegvideo,h264,hevc,m4v,vc1,cavsvideo,h261,h263,"
    "avi,matroska,webm,mxf,dv,flv,asf,ivf,nut,ogg,gxf,yuv4mpegpipe,"
    "mp3,aac,ac3,eac3,wav,w64,aiff,caf,flac";

// FFmpeg's own buffer size for files; packets larger than it are read straight
// into the packet, past the buffer.
constexpr int kIoBuffer = 32 * 1024;

// The file behind an input's I/O context. Reads are positioned (pread), so
// other readers of the descriptor never move the demuxer's position.
struct FileSource {
  int fd = -1;
  int64_t position = 0;
};

int ReadSource(void* opaque, uint8_t* data, int size) {
  auto* source = static_cast<FileSource*>(opaque);
  // Demuxers read through here in small pieces, also in loops that do not ask
  // libavformat's interrupt callback: this is where a long read is stopped.
  if (InterruptRequested()) return AVERROR_EXIT;
  for (;;) {
    const ssize_t n = ::pread(source->fd, data, static_cast<size_t>(size), source->position);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    source->position += n;
    return static_cast<int>(n);
  }
}

int64_t SeekSource(void* opaque, int64_t offset, int whence) {
  auto* source = static_cast<FileSource*>(opaque);
  struct stat st {};
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE || whence == SEEK_END) {
    if (::fstat(source->fd, &st) != 0) return AVERROR(errno);
    if (whence == AVSEEK_SIZE) return st.st_size;
  }
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = source->position; break;
    case SEEK_END: base = st.st_size; break;
    default: return AVERROR(EINVAL);
  }
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return AVERROR(EINVAL);
  source->position = base + offset;
  return source->position;
}

// Every further file a demuxer wants (a playlist's segments, a data
// reference, the next image of a sequence) is refused.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

void FreeIo(AVIOContext* io) {
  if (!io) return;
  auto* source = static_cast<FileSource*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
  if (source) {
    if (source->fd >= 0) ::close(source->fd);
    delete source;
  }
}

struct IoFreer {
  void operator()(AVIOContext* io) const { FreeIo(io); }
};
using IoPtr = std::unique_ptr<AVIOContext, IoFreer>;

// An I/O context over `fd`, which it then owns (also when making it fails).
IoPtr MakeIo(int fd) {
  auto source = std::make_unique<FileSource>();
  source->fd = fd;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (!buffer) {
    ::close(fd);
    return nullptr;
  }
  AVIOContext* io =
      avio_alloc_context(buffer, kIoBuffer, 0, source.get(), &ReadSource, nullptr, &SeekSource);
  if (!io) {
    av_free(buffer);
    ::close(fd);
    return nullptr;
  }
  source.release();
  return IoPtr(io);
}

// The I/O context of ours a context reads through, or null.
AVIOContext* OwnIo(const AVFormatContext* c) {
  if (!c || !(c->flags & AVFMT_FLAG_CUSTOM_IO) || !c->pb) return nullptr;
  return c->pb->read_packet == &ReadSource ? c->pb : nullptr;
}

// Opens `path` and checks what the descriptor is. Returns the descriptor or a
// negative AVERROR.
int OpenRegularFile(const std::string& path) {
  struct stat st {};
  // Checked before opening too, so that a path naming a device or a FIFO is
  // never opened at all.
  if (::stat(path.c_str(), &st) != 0) return AVERROR(errno);
  if (S_ISDIR(st.st_mode)) return AVERROR(EISDIR);
  if (!S_ISREG(st.st_mode)) return AVERROR(ENODEV);
  // The path may have been replaced since: O_NONBLOCK keeps the open of a FIFO
  // from waiting for a writer, O_NOCTTY a terminal from becoming ours, and the
  // descriptor's own fstat decides.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return AVERROR(errno);
  int status = 0;
  if (::fstat(fd, &st) != 0) status = AVERROR(errno);
  else if (S_ISDIR(st.st_mode)) status = AVERROR(EISDIR);
  else if (!S_ISREG(st.st_mode)) status = AVERROR(ENODEV);
  else if (const int flags = ::fcntl(fd, F_GETFL);
           flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
    status = AVERROR(errno);
  if (status < 0) {
    ::close(fd);
    return status;
  }
  return fd;
}

}  // namespace

void CloseInputContext(AVFormatContext* c) {
  if (!c) return;
  AVIOContext* io = OwnIo(c);
  avformat_close_input(&c);
  FreeIo(io);
}

int MovieInputDescriptor(const AVFormatContext* format) {
  const AVIOContext* io = OwnIo(format);
  return io ? static_cast<const FileSource*>(io->opaque)->fd : -1;
}

int OpenMovieInput(const std::string& path, const InputOptions& options, FormatContextPtr* out) {
  QuietFFmpegLog();
  const int fd = OpenRegularFile(path);
  if (fd < 0) return fd;
  IoPtr io = MakeIo(fd);
  if (!io) return AVERROR(ENOMEM);

  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return AVERROR(ENOMEM);
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = &RefuseNestedOpen;
  raw->interrupt_callback = InterruptCallback();

  DictionaryPtr dict;
  DictSet(dict, "format_whitelist", kAllowedDemuxers);
  DictSet(dict, "protocol_whitelist", "file");
  DictSet(dict, "enable_drefs", "0");
  DictSet(dict, "use_absolute_path", "0");
  if (!options.applyEditList) DictSet(dict, "ignore_editlist", "1");
  AVDictionary* opts = dict.release();
  // The path names the input for the probe's extension hints only: with an
  // I/O context given, libavformat opens nothing itself.
  int status = avformat_open_input(&raw, path.c_str(), nullptr, &opts);
  dict.reset(opts);
  // On failure libavformat has freed the context, but not our I/O context.
  if (status < 0) return status;
  io.release();  // the context's now; CloseInputContext frees it
  FormatContextPtr format(raw);
  if ((status = avformat_find_stream_info(format.get(), nullptr)) < 0) return status;
  *out = std::move(format);
  return 0;
}

}  // namespace mh::media
