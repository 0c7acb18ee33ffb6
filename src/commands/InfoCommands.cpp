#include <cstdio>
#include <string>

#include "commands/Commands.h"

namespace mh {

bool CmdVers(CommandContext& context, const std::vector<std::string>&) {
  Reply(context, "version 1.1");
  return true;
}

// The list names the commands a host is expected to use; sgbt, cols, prvw, gpix
// and rdex are accepted without being listed.
bool CmdHelp(CommandContext& context, const std::vector<std::string>&) {
  Reply(context,
        "Commands available: ofrd ofwr rdfr wrfr cpst gtmd stmd gtcl gtfd stfd gtad audn vidn "
        "gtil stil clof vers help info quit");
  // Not flushed here: the shutdown's "done" follows at once and flushes it.
  std::fputs("Exiting...\n", context.output);
  return false;
}

bool CmdInfo(CommandContext& context, const std::vector<std::string>&) {
  Reply(context, "info movie-helper 1.1: movie reading and writing over FFmpeg, frames in shared memory");
  return true;
}

bool CmdQuit(CommandContext&, const std::vector<std::string>&) { return false; }

bool CmdGtwd(CommandContext& context, const std::vector<std::string>&) {
  std::string pairs;
  int count = 0;
  for (const CommandSpec& spec : CommandTable()) {
    if (spec.since.empty()) continue;
    ++count;
    pairs.append(" ").append(spec.word).append(" ").append(spec.since);
  }
  Reply(context, "gtwd " + std::to_string(count) + pairs);
  return true;
}

}  // namespace mh
