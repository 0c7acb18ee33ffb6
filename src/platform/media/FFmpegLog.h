#pragma once
// FFmpeg's own messages, on standard error within bounds. A damaged movie can
// make the decoders report an error for every block of every frame; written
// as they come, a host that drains standard error slowly would find the
// helper blocked in write(2). So only errors are shown; a message that comes
// again (the same report from any context, about any numbers, in any command)
// is written only the 2nd, 4th, 8th ... time, with its count; and each command
// may write a few lines, the rest of its messages left out with one line
// saying so.

namespace mh::media {

// Lines of FFmpeg messages one command may write, besides the notice that
// more were left out; longer lines are cut.
inline constexpr int kLogLinesPerCommand = 8;
inline constexpr int kLogLineBytes = 240;

// Installs the bounded log (errors only, on standard error). Idempotent and
// thread-safe.
void QuietFFmpegLog();

// A new command begins: it has its own lines to write. Installs the bounded
// log if that has not been done.
void ResetLogBudget();

}  // namespace mh::media
