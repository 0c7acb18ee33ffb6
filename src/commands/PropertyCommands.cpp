// Commands that read and set stream properties without moving pixels.

#include <string>

#include "commands/Commands.h"
#include "commands/ReplyFormat.h"
#include "protocol/Conversions.h"
#include "protocol/UniString.h"
#include "sequence/QtSequence.h"

namespace mh {

namespace {

// Interlace codes a host may use; anything else means "not stated".
int32_t KnownInterlaceCode(int32_t code) {
  switch (code) {
    case 1: case 2: case 4: case 9: case 16: return code;
    default: return 0;
  }
}

// Names travel as a count of code points and the code points in decimal, so
// that no byte of the name ever reaches the reply. The blank after the count
// is written even when the count is 0.
void ReplyName(CommandContext& context, const char* word, const std::string& name) {
  const UniString text(name);
  std::string line = std::string(word) + " " + std::to_string(static_cast<uint32_t>(text.Length())) + " ";
  for (int32_t i = 0; i < text.Length(); ++i) {
    if (i > 0) line += ' ';
    line += std::to_string(text.At(i));
  }
  Reply(context, line);
}

}  // namespace

bool CmdGtmd(CommandContext& context, const std::vector<std::string>&) {
  const QtSequence& s = context.sequence;
  Reply(context, "meta " + std::to_string(s.width) + " " + std::to_string(s.height) + " " +
                     FormatRate(s.GetFrameRate()) + " " + FormatCode(s.codecType));
  return true;
}

bool CmdStmd(CommandContext& context, const std::vector<std::string>& tokens) {
  QtSequence& s = context.sequence;
  s.width = ToInt(tokens[1]);
  s.height = ToInt(tokens[2]);
  s.SetFrameRate(ToFloat(tokens[3]));
  s.SetCodec(Unquote(tokens[4]));
  return true;
}

bool CmdGtil(CommandContext& context, const std::vector<std::string>&) {
  Reply(context, "lace " + std::to_string(KnownInterlaceCode(context.sequence.GetInterlaceMode())));
  return true;
}

bool CmdStil(CommandContext& context, const std::vector<std::string>& tokens) {
  context.sequence.SetInterlaceMode(KnownInterlaceCode(ToInt(tokens[1])));
  return true;
}

bool CmdGtfd(CommandContext& context, const std::vector<std::string>&) {
  const QtSequence& s = context.sequence;
  std::string line = "gtfd " + std::to_string(s.frameTimes.size()) + " " + std::to_string(s.endTime) +
                     " " + std::to_string(s.MovieTimeScale());
  for (int32_t t : s.frameTimes) line += " " + std::to_string(t);
  Reply(context, line);
  return true;
}

bool CmdStfd(CommandContext& context, const std::vector<std::string>& tokens) {
  QtSequence& s = context.sequence;
  const int32_t count = ToInt(tokens[1]);
  s.timeScale = ToLong(tokens[2]);
  s.frameTimes.clear();
  for (int32_t i = 0; i < count; ++i) s.frameTimes.push_back(ToLong(tokens[3 + static_cast<size_t>(i)]));
  return true;
}

bool CmdGtad(CommandContext& context, const std::vector<std::string>&) {
  const QtSequence& s = context.sequence;
  if (s.hasAudio && s.mode == SequenceMode::Writing) {
    // The audio copied into the movie being written.
    Reply(context, "gtad " + std::to_string(s.copiedAudio.timeScale) + " " +
                       std::to_string(s.copiedAudio.duration));
    return true;
  }
  if (!s.hasAudio || !s.movie) {
    Reply(context, "gtad fail");
    return true;
  }
  const media::MovieInfo& info = s.movie->Info();
  Reply(context, "gtad " + std::to_string(info.audioTimeScale) + " " + std::to_string(info.audioDuration));
  return true;
}

bool CmdAudn(CommandContext& context, const std::vector<std::string>&) {
  ReplyName(context, "audn", context.sequence.audioFormat);
  return true;
}

bool CmdVidn(CommandContext& context, const std::vector<std::string>&) {
  ReplyName(context, "vidn", context.sequence.codecName);
  return true;
}

}  // namespace mh
