// Commands that make a movie: the codec list, opening for writing, the pixel
// format a host lays its frames out in, frames from the host's own surfaces,
// colour information, and audio copied from another movie.

#include <iostream>
#include <string>

#include "protocol/Conversions.h"
#include "protocol/Tokens.h"
#include "commands/Commands.h"
#include "commands/Publish.h"
#include "sequence/QtSequence.h"

namespace mh {

bool CmdGtcl(CommandContext& context, const std::vector<std::string>&) {
  const std::vector<std::string> codes = QtSequence::CodecCatalogue();
  std::string line = "gtcl " + std::to_string(codes.size());
  for (const std::string& code : codes) line += " " + Quote(code);
  Reply(context, line);
  return true;
}

bool CmdOfwr(CommandContext& context, const std::vector<std::string>& tokens) {
  QtSequence& s = context.sequence;
  s.width = ToInt(tokens[2]);
  s.height = ToInt(tokens[3]);
  s.SetFrameRate(ToFloat(tokens[4]));
  s.SetCodec(Unquote(tokens[5]));
  s.averageDataRate = ToInt(tokens[6]);
  s.maxKeyFrameInterval = ToInt(tokens[7]);
  // A path as long as a token may be the cut start of a longer one: the movie
  // goes to the path the host named or nowhere.
  if (tokens[1].size() >= kMaxTokenBytes) {
    s.Close();
    s.lastError = kNoDataReference;
    Reply(context, "ofwr fail " + std::to_string(s.lastError) + " ");
    return true;
  }
  if (s.Open(tokens[1], true)) {
    Reply(context, "ofwr good");
  } else {
    // The failure line ends with a blank.
    Reply(context, "ofwr fail " + std::to_string(s.lastError) + " ");
  }
  return true;
}

bool CmdGpix(CommandContext& context, const std::vector<std::string>& tokens) {
  PixelType type = static_cast<PixelType>(ToInt(tokens[1]));
  uint32_t format = 0;
  if (!context.sequence.ChooseEncoderInputFormat(&type, &format)) {
    Reply(context, "gpix fail");
    return true;
  }
  Reply(context, "gpix good " + std::to_string(static_cast<int32_t>(type)) + " " +
                     std::to_string(format));
  return true;
}

bool CmdWrfr(CommandContext& context, const std::vector<std::string>& tokens) {
  QtSequence& s = context.sequence;
  const int32_t n = ToInt(tokens[1]);
  const uint32_t id = static_cast<uint32_t>(ToInt(tokens[2]));
  PixelBuffer frame = context.publisher.AdoptHostSurface(id);
  if (!frame)
    std::cerr << "movie-helper: frame " << n << ": no valid surface has the id " << id
              << " (missing, not the user's, or smaller than its header says)\n";
  if (!frame || !s.encodedFrameContext || !s.EncodeFrame(n, frame)) {
    Reply(context, "wrfr fail");
    return true;
  }
  Reply(context, "wrfr good " + std::to_string(n));
  // The host makes its next frame while this one is encoded.
  s.CompletePendingFrame();
  return true;
}

bool CmdCols(CommandContext& context, const std::vector<std::string>& tokens) {
  QtSequence& s = context.sequence;
  if (!s.encodedFrameContext) return true;
  s.encodedFrameContext->colorMatrix = ToInt(tokens[1]);
  s.encodedFrameContext->significantBits = ToInt(tokens[2]);
  return true;
}

bool CmdSgbt(CommandContext& context, const std::vector<std::string>& tokens) {
  context.sequence.significantBits = ToInt(tokens[1]);
  return true;
}

bool CmdCpst(CommandContext& context, const std::vector<std::string>& tokens) {
  const bool copied =
      context.sequence.CopyAudioFrom(tokens[1], ToInt(tokens[2]), ToInt(tokens[3]));
  Reply(context, copied ? "cpst good" : "cpst fail");
  return true;
}

}  // namespace mh
