#pragma once
// What the media layer asks during long opens and decodes (libavformat's
// interrupt callback and our own read loops): the work stops when a stop has
// been requested (a signal) or the parent process has gone, so a stopped open
// fails and the run ends as it does on a signal, instead of after the open.

namespace mh {

// Registers the check with the media layer. Call once at start, after the
// signal handlers are installed.
void RegisterMediaInterruptCheck();

// Removes it: the run has ended, and what remains (finishing a movie) runs to
// its end whatever ended the run.
void ClearMediaInterruptCheck();

}  // namespace mh
