#pragma once
// The helper process: start-up, the main loop of turns, and shutdown.

namespace mh {

// Every argument after the program name is queued as one token, unchanged.
// Runs until the input hangs up, help or quit, a signal, or the parent goes
// away; then writes "done" and returns 0, the exit status of every normal end.
int RunProcess(int argc, char** argv);

}  // namespace mh
