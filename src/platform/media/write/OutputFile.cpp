/*
 * Carries a muxer's output through an AVIOContext to an owned descriptor, using static callbacks
 * that find their object through the context's opaque pointer. Reads, writes and seeks share the
 * descriptor's one file offset. The first failed write is kept in error_ for Finish to report
 * after flushing. Destruction drops whatever is still buffered, so Finish has to come first.
 */
#include "platform/media/write/OutputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mh::media {
namespace {

// The muxer's writes are gathered into blocks of this size before they reach
// the file: large enough that a frame of uncompressed video is a handful of
// system calls.
constexpr int kBlock = 1 << 20;

}  // namespace

OutputFile::OutputFile(int fd) : fd_(fd) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBlock));
  if (!buffer) return;
  // If either allocation fails, io_ stays null and the object tests false, yet it still owns fd
  // and closes it later.
  io_ = avio_alloc_context(buffer, kBlock, 1, this, &OutputFile::Read, &OutputFile::Write,
                           &OutputFile::Seek);
  if (!io_) av_free(buffer);
}

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    io_ = std::exchange(other.io_, nullptr);
    error_ = std::exchange(other.error_, 0);
    // The context calls back with the object it was made for.
    if (io_) io_->opaque = this;
  }
  return *this;
}

OutputFile::~OutputFile() { Reset(); }

void OutputFile::Reset() {
  if (io_) {
    // Freed through the context because libavformat may have replaced the constructor's buffer,
    // and avio_context_free leaves it alone.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

OutputFile OutputFile::CreateNew(const std::string& path, int* status) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *status = AVERROR(errno);
    return {};
  }
  OutputFile file(fd);
  *status = file ? 0 : AVERROR(ENOMEM);
  return file;
}

int OutputFile::Finish() {
  if (!io_) return error_ ? error_ : AVERROR(EINVAL);
  avio_flush(io_);
  if (!error_ && io_->error < 0) error_ = io_->error;
  return error_;
}

int OutputFile::Write(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<OutputFile*>(opaque);
  int done = 0;
  // A short write resumes where it stopped: if 300000 of 1048576 bytes go through, the next call
  // offers the remaining 748576.
  while (done < size) {
    const ssize_t n = ::write(self->fd_, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so it counts as a full disk.
      const int e = n < 0 ? errno : ENOSPC;
      if (!self->error_) self->error_ = AVERROR(e);
      return AVERROR(e);
    }
    done += static_cast<int>(n);
  }
  return size;
}

int OutputFile::Read(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<OutputFile*>(opaque);
  for (;;) {
    const ssize_t n = ::read(self->fd_, data, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
  }
}

int64_t OutputFile::Seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<OutputFile*>(opaque);
  if (whence == AVSEEK_SIZE) {
    // A size query must not move the offset the next write uses, so it is saved and restored.
    const off_t here = ::lseek(self->fd_, 0, SEEK_CUR);
    const off_t end = ::lseek(self->fd_, 0, SEEK_END);
    if (here < 0 || end < 0 || ::lseek(self->fd_, here, SEEK_SET) < 0) return AVERROR(errno);
    return end;
  }
  // lseek would reject a whence that still carries the AVSEEK_FORCE bit.
  const off_t at = ::lseek(self->fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

}  // namespace mh::media
