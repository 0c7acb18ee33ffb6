#pragma once
// The command set: one handler per command word and the table the executor
// dispatches on.
//
// Handler contract: `tokens` holds all of the command's tokens, already removed
// from the queue (tokens[0] is the word, then the arguments in order, exactly
// as many as the table asks for). The handler converts its arguments, does its
// work and writes at most its one reply line through Reply(). It returns false
// only when the run must end (help, quit); a failing command still returns true
// and reports its failure in its reply, if it has one. Nothing is thrown.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/Context.h"

namespace mh {

using CommandHandler = bool (*)(CommandContext& context, const std::vector<std::string>& tokens);

struct CommandSpec {
  std::string_view word;
  // Tokens the command takes, its word included.
  int32_t tokenCount;
  // When set, the first argument is a count of further tokens that follow the
  // fixed ones (only when it is positive); it is read once tokenCount tokens
  // are queued.
  bool countInFirstArgument;
  CommandHandler handler;
  // The protocol version the word came in; empty for the words of the first
  // version (1.1), which `vers` still names. Later words are listed by `gtwd`,
  // so a host can learn which it may send without sending an unknown word.
  std::string_view since = {};
};

// Every command word in matching order; words are compared whole and
// case-sensitively.
std::span<const CommandSpec> CommandTable();

// Read side.
bool CmdOfrd(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdPrvw(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdClof(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdRdfr(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdRdex(CommandContext& context, const std::vector<std::string>& tokens);
// Write side.
bool CmdOfwr(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdSgbt(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdCols(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdGpix(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdCpst(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdWrfr(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdGtcl(CommandContext& context, const std::vector<std::string>& tokens);
// Properties.
bool CmdAudn(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdVidn(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdGtil(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdStil(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdGtmd(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdStmd(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdGtfd(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdStfd(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdGtad(CommandContext& context, const std::vector<std::string>& tokens);
// Informational.
bool CmdVers(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdHelp(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdInfo(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdQuit(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdGtwd(CommandContext& context, const std::vector<std::string>& tokens);
// Picture description and upright delivery.
bool CmdGtpd(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdUprt(CommandContext& context, const std::vector<std::string>& tokens);
// Delivery: timecode, full colour description and HDR levels.
bool CmdSttc(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdGttc(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdColx(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdMdcv(CommandContext& context, const std::vector<std::string>& tokens);
bool CmdClli(CommandContext& context, const std::vector<std::string>& tokens);

// The idle step of every main-loop turn: may decode the frame after the last
// one read into the frame cache. `idleTurns` counts turns since the last
// activity; `queueEmpty` says whether any token is waiting.
void RunReadAhead(CommandContext& context, int32_t idleTurns, bool queueEmpty);

}  // namespace mh
