#include "channel/Process.h"

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "cache/FrameCache.h"
#include "channel/CommandQueue.h"
#include "channel/Executor.h"
#include "channel/MediaInterrupt.h"
#include "channel/ParentWatch.h"
#include "channel/Signals.h"
#include "channel/TokenReader.h"
#include "commands/Commands.h"
#include "commands/Context.h"
#include "platform/media/StandardError.h"
#include "platform/surface/Surface.h"
#include "sequence/QtSequence.h"

namespace mh {

namespace {

constexpr int32_t kIdleSlowdownTurns = 500;
constexpr int kActivePauseMs = 10;
constexpr int kIdlePauseMs = 500;
constexpr int32_t kInitialCacheCapacity = 10;

// The pause of an idle turn. It is a poll on the command input and the parent
// watch rather than a plain sleep, so that input arriving (or the parent
// ending) cuts it short: a host sending commands back to back is answered at
// once instead of every 10 ms. A signal also ends it (EINTR). Turn counting is
// the same as with a full sleep.
void Pause(int milliseconds, const ParentWatch& parent) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {parent.descriptor(), POLLIN, 0}};
  poll(fds, 2, milliseconds);
}

// The stop checks of a turn, in order; the first that holds ends the run.
bool RunMustEnd(bool goOn, ParentWatch& parent) {
  if (!goOn) return true;
  if (stopRequested) return true;
  return parent.ParentGone();
}

}  // namespace

int RunProcess(int argc, char** argv) {
  // Before anything can write a diagnostic: a host that never reads standard
  // error must not stop the protocol.
  media::MakeStandardErrorNonBlocking();
  InstallSignalHandlers();
  RegisterMediaInterruptCheck();
  ParentWatch parent;

  // Surfaces left behind by helpers or hosts that crashed; ours are made later.
  RemoveStaleSurfaces();
  auto sequence = std::make_unique<QtSequence>();
  sequence->frameCache->SetCapacity(kInitialCacheCapacity);
  auto context = std::make_unique<CommandContext>(*sequence);

  CommandQueue queue;
  for (int i = 1; i < argc; ++i) queue.Push(argv[i]);

  FdByteSource input(STDIN_FILENO);
  int32_t idleTurns = 1;
  int pauseMs = kActivePauseMs;
  for (;;) {
    bool activity = false;
    const bool goOn = ExecuteCommand(queue, *context, input, &activity);
    if (RunMustEnd(goOn, parent)) break;
    if (stallCount > kStallLimit) {
      queue.Clear();
      stallCount = 0;
      // Flushed at once, like every reply, so the host learns of the discard now.
      Reply(*context, "fail fail");
    }
    // Arguments still to come arrive on the input: waiting there makes the
    // stall limit span seconds for them, as it would not if the turn spun.
    if (queue.Empty() || AwaitingArguments(queue)) Pause(pauseMs, parent);
    if (activity) idleTurns = 0;
    RunReadAhead(*context, idleTurns, queue.Empty());
    pauseMs = idleTurns > kIdleSlowdownTurns ? kIdlePauseMs : kActivePauseMs;
    if (idleTurns < std::numeric_limits<int32_t>::max()) ++idleTurns;
  }

  Reply(*context, "done");
  queue.Clear();
  // The stop that ended the run must not stop the finishing: closing a movie
  // written reads its copied audio back to cut it.
  ClearMediaInterruptCheck();
  sequence.reset();  // finishes a movie still open for writing
  context.reset();   // unlinks every surface the run published
  return 0;
}

}  // namespace mh
