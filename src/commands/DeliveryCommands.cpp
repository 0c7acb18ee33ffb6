// Commands added for delivery: the start timecode of the movie being written
// and of the movie being read, and the full colour description of HDR and
// wide-gamut movies. Each answers with its own reply.

#include <string>

#include "commands/Commands.h"
#include "protocol/Conversions.h"
#include "sequence/QtSequence.h"

namespace mh {

namespace {

void ReplyDone(CommandContext& context, const char* word, bool ok) {
  Reply(context, std::string(word) + (ok ? " good" : " fail"));
}

// A protocol integer that must fit an unsigned 16- or 32-bit box field.
bool InRange(int64_t v, int64_t most) { return v >= 0 && v <= most; }

}  // namespace

bool CmdSttc(CommandContext& context, const std::vector<std::string>& tokens) {
  ReplyDone(context, "sttc", context.sequence.SetStartTimecode(tokens[1]));
  return true;
}

bool CmdGttc(CommandContext& context, const std::vector<std::string>&) {
  const std::string timecode = context.sequence.StartTimecode();
  Reply(context, timecode.empty() ? "gttc fail" : "gttc good " + timecode);
  return true;
}

bool CmdColx(CommandContext& context, const std::vector<std::string>& tokens) {
  ReplyDone(context, "colx",
            context.sequence.SetColourCodes(ToInt(tokens[1]), ToInt(tokens[2]), ToInt(tokens[3])));
  return true;
}

bool CmdMdcv(CommandContext& context, const std::vector<std::string>& tokens) {
  media::MasteringDisplay m;
  int64_t v[10];
  bool ok = true;
  for (int i = 0; i < 10; ++i) {
    v[i] = ToLong(tokens[size_t(i) + 1]);
    ok = ok && InRange(v[i], i < 8 ? 0xFFFF : 0xFFFFFFFF);
  }
  if (ok) {
    // Red, green, blue as hosts name them (and gtpd reports them); the box
    // and the SEI hold green, blue, red.
    constexpr int kBoxOrder[3] = {1, 2, 0};
    for (int c = 0; c < 3; ++c) {
      m.primaries[c][0] = uint16_t(v[2 * kBoxOrder[c]]);
      m.primaries[c][1] = uint16_t(v[2 * kBoxOrder[c] + 1]);
    }
    m.whitePoint[0] = uint16_t(v[6]);
    m.whitePoint[1] = uint16_t(v[7]);
    m.maxLuminance = uint32_t(v[8]);
    m.minLuminance = uint32_t(v[9]);
    ok = context.sequence.SetMasteringDisplay(m);
  }
  ReplyDone(context, "mdcv", ok);
  return true;
}

bool CmdClli(CommandContext& context, const std::vector<std::string>& tokens) {
  const int64_t cll = ToLong(tokens[1]), fall = ToLong(tokens[2]);
  bool ok = InRange(cll, 0xFFFF) && InRange(fall, 0xFFFF);
  if (ok) ok = context.sequence.SetContentLight({true, uint16_t(cll), uint16_t(fall)});
  ReplyDone(context, "clli", ok);
  return true;
}

}  // namespace mh
