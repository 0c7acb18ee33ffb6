#pragma once
// A file being written by a libavformat muxer through a descriptor we opened
// ourselves: the muxer never opens a path, so what is written is exactly the
// file that was checked (and, for a movie, locked) when it was made.

#include <cstdint>
#include <string>

#include "platform/media/FFmpegCompat.h"

namespace mh::media {

class OutputFile {
 public:
  OutputFile() = default;
  // Takes ownership of `fd`, a regular file open for writing (and reading,
  // for muxers that read back what they wrote).
  explicit OutputFile(int fd);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  // Frees the I/O context and closes the descriptor (without flushing:
  // call Finish for that).
  ~OutputFile();

  // Creates a new file at `path` (O_EXCL, mode 0600: a temporary the caller
  // renames or removes). Sets *status to 0 or a negative AVERROR.
  static OutputFile CreateNew(const std::string& path, int* status);

  explicit operator bool() const { return fd_ >= 0 && io_ != nullptr; }
  int fd() const { return fd_; }
  // The context to hand to AVFormatContext::pb; stays owned here.
  AVIOContext* io() const { return io_; }

  // Flushes the context and reports the first write error it met (EFBIG,
  // ENOSPC, EIO ...) as a negative AVERROR, or 0.
  int Finish();
  // The first write error met so far, without flushing.
  int error() const { return error_; }

 private:
  // FFmpeg 5.1 passes the bytes to write through a non-const pointer.
  static int Write(void* opaque, uint8_t* data, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);
  static int Read(void* opaque, uint8_t* data, int size);
  void Reset();

  int fd_ = -1;
  AVIOContext* io_ = nullptr;
  int error_ = 0;
};

}  // namespace mh::media
