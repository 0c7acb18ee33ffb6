#pragma once
// The process's say in long media work. Opening a movie (a packet scan reads
// the whole file), decoding and libavformat's own loops ask, every few
// kilobytes read, whether the process wants them to stop; when it does, they
// fail with AVERROR_EXIT and the caller's failure path runs as for any other
// error.

#include "platform/media/FFmpegCompat.h"

namespace mh::media {

// Answers whether media work must stop now. Called from any thread that reads
// or decodes (the decode-ahead worker too), often: it must be thread-safe and
// cheap, and rate-limit any system call it makes.
using InterruptCheck = bool (*)();

// Sets the process-wide check; null removes it. Meant to be set once at start.
void SetInterruptCheck(InterruptCheck check);

// The check's answer; false while none is set.
bool InterruptRequested();

// libavformat's interrupt callback, asking the same.
AVIOInterruptCB InterruptCallback();

// While one lives, work on the thread that made it is not stopped: finishing
// a movie (reading its copied audio back among other things) must complete
// whatever ends the run meanwhile.
class Uninterruptible {
 public:
  Uninterruptible();
  ~Uninterruptible();
  Uninterruptible(const Uninterruptible&) = delete;
  Uninterruptible& operator=(const Uninterruptible&) = delete;
};

}  // namespace mh::media
