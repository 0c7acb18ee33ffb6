// What the movie says about its picture beyond the fields of the open reply
// (how to turn it, its colour, its mastering display), and the switch that
// delivers its frames turned upright.

#include <string>

#include "commands/Commands.h"
#include "protocol/Conversions.h"
#include "sequence/QtSequence.h"

namespace mh {

bool CmdGtpd(CommandContext& context, const std::vector<std::string>&) {
  QtSequence& s = context.sequence;
  if (s.mode != SequenceMode::Reading || !s.movie) {
    Reply(context, "gtpd fail");
    return true;
  }
  const media::PictureDescription& p = s.movie->Picture();
  std::string line = "gtpd good";
  auto add = [&line](int64_t v) { line.append(" ").append(std::to_string(v)); };
  // Fixed fields in a fixed order; later versions append after the last.
  add(p.rotation), add(p.flip), add(p.primaries), add(p.transfer), add(p.matrix);
  add(p.fullRange), add(p.sarNum), add(p.sarDen);
  add(p.hasMastering);
  for (const auto& xy : p.displayPrimaries) add(xy[0]), add(xy[1]);
  add(p.whitePoint[0]), add(p.whitePoint[1]), add(p.maxLuminance), add(p.minLuminance);
  add(p.hasLightLevel), add(p.maxContentLight), add(p.maxFrameAverageLight);
  Reply(context, line);
  return true;
}

bool CmdUprt(CommandContext& context, const std::vector<std::string>& tokens) {
  context.sequence.uprightDelivery = ToInt(tokens[1]) != 0;
  return true;
}

}  // namespace mh
