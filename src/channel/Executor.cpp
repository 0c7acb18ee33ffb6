#include "channel/Executor.h"

#include <algorithm>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "platform/media/FFmpegLog.h"
#include "protocol/Conversions.h"

namespace mh {

int32_t stallCount = 0;

namespace {

const CommandSpec* FindCommand(const std::string& word) {
  for (const CommandSpec& spec : CommandTable()) {
    if (spec.word == word) return &spec;
  }
  return nullptr;
}

// Tokens the command at the front needs in all, or 0 while that cannot be known
// yet (a counted command whose count has not arrived).
int64_t TokensNeeded(const CommandSpec& spec, const CommandQueue& queue) {
  if (!spec.countInFirstArgument) return spec.tokenCount;
  if (queue.Size() < static_cast<size_t>(spec.tokenCount)) return 0;
  return int64_t{spec.tokenCount} + std::max<int64_t>(0, ToInt(queue.At(1)));
}

// Whether the queue holds every token of the command `spec` at its front;
// *needed is how many that is.
bool HasAllTokens(const CommandSpec& spec, const CommandQueue& queue, int64_t* needed) {
  *needed = TokensNeeded(spec, queue);
  return *needed > 0 && static_cast<int64_t>(queue.Size()) >= *needed;
}

}  // namespace

bool AwaitingArguments(const CommandQueue& queue) {
  if (queue.Empty()) return false;
  const CommandSpec* spec = FindCommand(queue.At(0));
  int64_t needed = 0;
  return spec && !HasAllTokens(*spec, queue, &needed);
}

bool ExecuteCommand(CommandQueue& queue, CommandContext& context, ByteSource& input, bool* activity) {
  *activity = false;
  if (ReadTokens(input, queue, activity) == ReadOutcome::Stop) return false;
  if (queue.Empty()) return true;
  *activity = true;
  ++stallCount;
  const CommandSpec* spec = FindCommand(queue.At(0));
  if (!spec) return true;  // an unknown word blocks the queue until the stall limit
  int64_t needed = 0;
  if (!HasAllTokens(*spec, queue, &needed)) return true;
  // Tokens leave the queue before the command runs, so a failing command has
  // consumed its arguments.
  std::vector<std::string> tokens;
  tokens.reserve(static_cast<size_t>(needed));
  for (int64_t i = 0; i < needed; ++i) tokens.push_back(queue.PopFront());
  media::ResetLogBudget();  // each command may write a few lines of FFmpeg messages
  if (!spec->handler(context, tokens)) return false;  // help and quit leave stallCount raised
  --stallCount;
  return true;
}

}  // namespace mh
