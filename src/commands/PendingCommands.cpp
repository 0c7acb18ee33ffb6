// Placeholders for the write-side commands, whose real handlers are still being
// built, so that the table is complete: each is matched, waits for all its
// tokens and consumes them like any other command. Those with a fail reply give
// it, so a host waiting for their answer is not left hanging ("ofwr fail 20 ":
// nothing could be made), and the codec list is empty; the setters write
// nothing. Each handler moves to its
// own file when it is built, as the read-side and property commands have.

#include "commands/Commands.h"

namespace mh {

bool CmdOfwr(CommandContext& c, const std::vector<std::string>&) {
  Reply(c, "ofwr fail 20 ");
  return true;
}
bool CmdSgbt(CommandContext&, const std::vector<std::string>&) { return true; }
bool CmdCols(CommandContext&, const std::vector<std::string>&) { return true; }
bool CmdGpix(CommandContext& c, const std::vector<std::string>&) {
  Reply(c, "gpix fail");
  return true;
}
bool CmdCpst(CommandContext& c, const std::vector<std::string>&) {
  Reply(c, "cpst fail");
  return true;
}
bool CmdWrfr(CommandContext& c, const std::vector<std::string>&) {
  Reply(c, "wrfr fail");
  return true;
}
// No codec can be written yet: the catalogue is honestly empty.
bool CmdGtcl(CommandContext& c, const std::vector<std::string>&) {
  Reply(c, "gtcl 0");
  return true;
}

}  // namespace mh
