#pragma once
// Runs at most one complete command per call: drains the ready input into the
// queue, then dispatches the front token on the command table.

#include <cstdint>

#include "channel/CommandQueue.h"
#include "channel/TokenReader.h"
#include "commands/Context.h"

namespace mh {

// Dispatch attempts minus completed commands over the run. An unknown word or
// a command still waiting for its arguments raises it once per turn; the main
// loop empties the queue when it passes kStallLimit. Main thread only.
extern int32_t stallCount;
inline constexpr int32_t kStallLimit = 500;

// Returns false when the run must end: the input hung up, ended or failed (no
// command is then run), or the command was help or quit. *activity becomes
// true when a token arrived or a command stood at the front of the queue.
bool ExecuteCommand(CommandQueue& queue, CommandContext& context, ByteSource& input, bool* activity);

// True when the front of the queue is a known command whose arguments have not
// all arrived. The main loop then waits on the input for them, a turn's pause
// at a time, instead of spinning through its stall limit in a millisecond; an
// unknown word gives false and stalls out at once.
bool AwaitingArguments(const CommandQueue& queue);

}  // namespace mh
