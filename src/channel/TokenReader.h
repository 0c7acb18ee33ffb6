#pragma once
// Turns the bytes that are ready on the command input into tokens. The reader
// takes bytes while the source has them at once, and its framing state lives
// only for one call. When the input runs dry inside a token (or a quoted
// stretch, or the dropped rest of a cut token), it waits up to
// kTokenRestWaitMs for more, since a pipe may split a host's write anywhere;
// a token whose rest comes later than that is dropped (a host writes each
// command with its final separator in one piece).
//
// Framing: only the blank and the newline separate tokens; a double quote
// opens a quoted stretch anywhere (also inside a word) in which blanks and
// newlines are token bytes, and the closing quote ends the token at once.
// Quote characters are never stored. A zero byte ends the token and is lost
// (a quoted stretch stays open). A token is cut at kMaxTokenBytes: the cut
// token is delivered, and every byte after the cut is dropped up to the
// token's end, the next separator outside quotes or the closing quote (zero
// bytes there are dropped too). Empty tokens are never produced.

#include <cstdint>

#include "channel/CommandQueue.h"

namespace mh {

// Where command bytes come from.
class ByteSource {
 public:
  enum class Result { Byte, Dry, Stop };
  virtual ~ByteSource() = default;
  // Byte: *out holds the next byte. Dry: nothing is ready now. Stop: the input
  // is hung up, at its end or failed; the run must end. Never blocks.
  virtual Result Next(uint8_t* out) = 0;
  // Waits up to `milliseconds` for Next to have something other than Dry;
  // false when the time passed (or a signal came) first. A source that cannot
  // wait returns false at once.
  virtual bool Await(int milliseconds) {
    (void)milliseconds;
    return false;
  }
};

// How long a token open when the input runs dry waits for its rest.
inline constexpr int kTokenRestWaitMs = 10;

// A file descriptor tested with poll (timeout 0) before every one-byte read.
// Hang-up or error reported by poll is Stop even when bytes are still
// buffered; an interrupted poll is Dry, so a signal is handled by the loop.
class FdByteSource final : public ByteSource {
 public:
  explicit FdByteSource(int fd) : fd_(fd) {}
  Result Next(uint8_t* out) override;
  bool Await(int milliseconds) override;

 private:
  int fd_;
};

enum class ReadOutcome { Drained, Stop };

// Appends every token completed from the bytes ready now to `queue`; sets
// *activity to true when it appends one (it never clears it).
ReadOutcome ReadTokens(ByteSource& input, CommandQueue& queue, bool* activity);

}  // namespace mh
