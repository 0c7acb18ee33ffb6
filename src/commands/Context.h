#pragma once
// What every command handler works on: the process's one sequence, the
// read-side values the read commands and the read-ahead share, and the reply
// output. Made once at start-up by the process and kept for the whole run.

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "commands/Publish.h"

namespace mh {

class QtSequence;

struct ReadAheadState {
  int32_t readAheadDepth = 0;  // set by rdex; 0 switches the read-ahead off
  int32_t lastFrameRead = -1;  // the last frame rdfr delivered
  int32_t readAheadMark = -1;  // lastFrameRead + 1 as it stood at the last attempt
};

struct CommandContext {
  explicit CommandContext(QtSequence& s, std::FILE* out = stdout);

  QtSequence& sequence;
  ReadAheadState readAhead;
  // Protocol lines only; diagnostics go to standard error.
  std::FILE* output;
  // Every surface named in a reply, for the whole run; released with the context.
  SurfacePublisher publisher;
};

// Writes one reply line, its newline, and flushes, so the host sees it at once.
inline void Reply(CommandContext& context, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), context.output);
  std::fputc('\n', context.output);
  std::fflush(context.output);
}

}  // namespace mh
