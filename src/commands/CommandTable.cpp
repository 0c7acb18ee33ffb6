#include "commands/Commands.h"

namespace mh {

namespace {

// Matching order matters only in that it is fixed; the words are distinct.
constexpr CommandSpec kCommands[] = {
    {"ofrd", 2, false, CmdOfrd}, {"ofwr", 8, false, CmdOfwr}, {"sgbt", 2, false, CmdSgbt},
    {"cols", 3, false, CmdCols}, {"prvw", 2, false, CmdPrvw}, {"gpix", 2, false, CmdGpix},
    {"cpst", 4, false, CmdCpst}, {"audn", 1, false, CmdAudn}, {"vidn", 1, false, CmdVidn},
    {"gtil", 1, false, CmdGtil}, {"stil", 2, false, CmdStil}, {"clof", 1, false, CmdClof},
    {"gtmd", 1, false, CmdGtmd}, {"stmd", 5, false, CmdStmd}, {"rdfr", 2, false, CmdRdfr},
    {"rdex", 2, false, CmdRdex}, {"wrfr", 3, false, CmdWrfr}, {"gtcl", 1, false, CmdGtcl},
    {"gtfd", 1, false, CmdGtfd}, {"stfd", 3, true, CmdStfd},  {"gtad", 1, false, CmdGtad},
    {"vers", 1, false, CmdVers}, {"help", 1, false, CmdHelp}, {"info", 1, false, CmdInfo},
    {"quit", 1, false, CmdQuit},
    // Additions: each names the version it came in (listed by gtwd).
    {"gtwd", 1, false, CmdGtwd, "1.2"},
    // What the movie says of its picture, and upright delivery.
    {"gtpd", 1, false, CmdGtpd, "1.2"}, {"uprt", 2, false, CmdUprt, "1.2"},
    // Delivery: the start timecode written and read, the full colour
    // description, mastering display and content light levels.
    {"sttc", 2, false, CmdSttc, "1.2"},  {"gttc", 1, false, CmdGttc, "1.2"},
    {"colx", 4, false, CmdColx, "1.2"},  {"mdcv", 11, false, CmdMdcv, "1.2"},
    {"clli", 3, false, CmdClli, "1.2"},
};

}  // namespace

std::span<const CommandSpec> CommandTable() { return kCommands; }

}  // namespace mh
