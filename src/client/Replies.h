#pragma once
// The helper's reply lines as typed values. Each Parse function takes one line
// without its newline and gives the value, or an Error naming what does not
// fit (wrong word, missing or extra fields, non-numbers, counts that disagree
// with the fields). A command's own failure reply ("ofrd fail", "rdfr fail 12",
// ...) is a value, not an Error. None of them needs a running helper.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Result.h"

namespace mh::client {

// Splits a line the way the helper splits its input: blanks and newlines
// separate fields, a double-quoted stretch is part of one field (the quotes are
// dropped), a closing quote ends the field, runs of blanks give no empty fields.
std::vector<std::string> SplitFields(std::string_view line);

// "ofrd good ..." fields. The codec is the code's text ("raw " keeps its blank).
struct StreamInfo {
  int32_t width = 0;
  int32_t height = 0;
  double frameRate = 0;
  int32_t firstFrame = 0;
  int32_t frameCount = 0;
  bool hasVideo = false;
  bool hasAudio = false;
  std::string codec;
  int32_t colorMatrix = 0;  // 0 none, 1 Rec. 601, 2 Rec. 709, 3 SMPTE 240M
  int32_t significantBits = 0;
};
// Nothing inside means "ofrd fail".
Result<std::optional<StreamInfo>> ParseOpenRead(std::string_view line);

// "rdfr good <frame> <id>" or "rdfr fail <frame>" (no surface id).
struct FrameRead {
  int32_t frame = 0;
  std::optional<uint32_t> surfaceId;
};
Result<FrameRead> ParseReadFrame(std::string_view line);

// "ofwr good", or "ofwr fail <code> " with the reason code.
struct WriteOpened {
  bool ok = false;
  int32_t failCode = 0;  // 10 no data reference, 20 object not made, 40 zero size or rate, 50 busy
};
Result<WriteOpened> ParseOpenWrite(std::string_view line);

// "gpix good <pixel type> <pixel format>"; nothing inside means "gpix fail".
struct PixelFormatChoice {
  int32_t pixelType = 0;
  uint32_t pixelFormat = 0;
};
Result<std::optional<PixelFormatChoice>> ParseChoosePixelFormat(std::string_view line);

// "wrfr good <frame>"; nothing inside means "wrfr fail".
Result<std::optional<int32_t>> ParseWriteFrame(std::string_view line);
// "cpst good" is true, "cpst fail" false.
Result<bool> ParseCopyAudio(std::string_view line);
// "gtcl <count> <code> ...": the codes as text, quotes removed.
Result<std::vector<std::string>> ParseCodecList(std::string_view line);

// "gtfd <count> <end time> <time scale> <time> ...".
struct FrameTimes {
  int64_t endTime = 0;
  int64_t timeScale = 0;
  std::vector<int64_t> times;
};
Result<FrameTimes> ParseFrameTimes(std::string_view line);

// "gtad <time scale> <duration>"; nothing inside means "gtad fail".
struct AudioInfo {
  int64_t timeScale = 0;
  int64_t duration = 0;
};
Result<std::optional<AudioInfo>> ParseAudioInfo(std::string_view line);

// "audn <count> <code point> ..." and the same for "vidn".
struct Name {
  std::vector<uint32_t> codePoints;
  std::string utf8;  // the code points encoded; invalid ones become U+FFFD
};
Result<Name> ParseName(std::string_view word, std::string_view line);

// "meta <width> <height> <frame rate> <codec>".
struct Meta {
  int32_t width = 0;
  int32_t height = 0;
  double frameRate = 0;
  std::string codec;
};
Result<Meta> ParseMeta(std::string_view line);
// "lace <code>".
Result<int32_t> ParseInterlace(std::string_view line);
// "version <text>": the text.
Result<std::string> ParseVersion(std::string_view line);
// "Commands available: <word> ...": the words.
Result<std::vector<std::string>> ParseHelp(std::string_view line);

// "gtwd <count> <word> <since> ...": the command words added after the first
// version of the protocol, each with the version it came in.
struct AddedWord {
  std::string word;
  std::string since;
  bool operator==(const AddedWord&) const = default;
};
Result<std::vector<AddedWord>> ParseAddedWords(std::string_view line);

// "gtpd good <rotation> <flip> <primaries> <transfer> <matrix> <fullRange>
// <sarNum> <sarDen> <mastering> <rx> <ry> <gx> <gy> <bx> <by> <wx> <wy>
// <maxLuminance> <minLuminance> <lightLevel> <maxCLL> <maxFALL>": what the
// movie says of its picture. Colour fields are ISO/IEC 23091-2 code points (2:
// nothing says); chromaticities in units of 0.00002, luminances of 0.0001
// cd/m2. Fields a later helper appends are ignored. Nothing inside means
// "gtpd fail" (no movie open for reading).
struct PictureInfo {
  int32_t rotation = 0;  // degrees clockwise to turn the stored picture
  bool flip = false;     // mirrored left to right before the turn
  int32_t primaries = 2;
  int32_t transfer = 2;
  int32_t matrix = 2;
  bool fullRange = false;
  int32_t sarNum = 1;
  int32_t sarDen = 1;
  bool hasMastering = false;
  int32_t displayPrimaries[3][2] = {};  // red, green, blue: x, y
  int32_t whitePoint[2] = {};
  int64_t maxLuminance = 0;
  int64_t minLuminance = 0;
  bool hasLightLevel = false;
  int32_t maxContentLight = 0;
  int32_t maxFrameAverageLight = 0;
};
Result<std::optional<PictureInfo>> ParsePicture(std::string_view line);
// Delivery words (added in 1.2).
// "<word> good" is true, "<word> fail" false: the answers of sttc, colx, mdcv
// and clli.
Result<bool> ParseGoodOrFail(std::string_view word, std::string_view line);
// "gttc good <timecode>", or "gttc fail" (nothing inside) for a movie
// without one.
Result<std::optional<std::string>> ParseStartTimecode(std::string_view line);

// UTF-8 of one code point; U+FFFD for surrogates and values above U+10FFFF.
void AppendUtf8(uint32_t codePoint, std::string& out);

}  // namespace mh::client
