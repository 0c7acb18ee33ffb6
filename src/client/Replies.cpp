/*
 * Turns one reply line of the helper into a typed value, or into an Error that quotes the line. A
 * line is first split into fields, then matched on its leading word and, where the reply has one,
 * its status. Next the number of fields is checked, and only then are single fields converted to
 * numbers and copied into the result. A well-formed failure reply yields false, an empty optional
 * or a value that records the failure, so an Error always means the line did not have the expected
 * form. The parsers keep no state between calls and can be called in any order.
 */
#include "client/Replies.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace mh::client {

namespace {

using Fields = std::vector<std::string>;

Error Bad(std::string_view line, std::string_view why) {
  return Error{"unexpected reply \"" + std::string(line) + "\": " + std::string(why)};
}

// Converts the whole field or gives nothing. from_chars stops at the first character that does not
// fit, so "12x" leaves p short of end and is refused. A value too large for T sets ec, and a minus
// sign is refused when T is unsigned.
template <typename T>
std::optional<T> Integer(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> Real(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  // Takes fixed or exponent notation and, unlike strtod, ignores the locale, so the decimal mark
  // is always a point.
  auto [p, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return value;
}

// The line split, when it starts with `word` (and `status`, unless empty).
std::optional<Fields> Starting(std::string_view line, std::string_view word,
                               std::string_view status = {}) {
  Fields f = SplitFields(line);
  if (f.empty() || f[0] != word) return std::nullopt;
  // The size is tested before f[1] is read, since a line may hold the word alone. With an empty
  // status the second field is left for the caller to judge.
  if (!status.empty() && (f.size() < 2 || f[1] != status)) return std::nullopt;
  return f;
}

// Matches only when the number of fields is exact, the word and status included. "ofrd fail 3" is
// therefore not taken for "ofrd fail" and ends as an Error in the caller.
bool Is(std::string_view line, std::string_view word, std::string_view status, size_t fields) {
  auto f = Starting(line, word, status);
  return f && f->size() == fields;
}

}  // namespace

// Walks the line once, gathering characters in `current` until a separator ends the field. For
// example, gtcl 2 "raw " "avc1" gives four fields, the third keeping its blank. An opening quote
// does not end a field, so ab"c d" becomes the single field abc d.
std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  bool inQuotes = false;
  auto end = [&] {
    // Empty fields are dropped here, including a quoted empty text. Parsers whose replies may hold
    // an empty text must allow for a missing field.
    if (!current.empty()) fields.push_back(std::move(current));
    current.clear();
  };
  for (char c : line) {
    if (c == '"') {
      if (inQuotes) end();
      inQuotes = !inQuotes;
    } else if (c == '\0' || (!inQuotes && (c == ' ' || c == '\n'))) {
      end();
    } else {
      current.push_back(c);
    }
  }
  // The last field has no separator after it. A quote left open also ends here, with whatever it
  // has gathered.
  end();
  return fields;
}

void AppendUtf8(uint32_t cp, std::string& out) {
  // Replaced before the length is chosen, so a bad value takes the three-byte branch like any
  // other U+FFFD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Example: 0x20AC gives 0xE2, 0x82, 0xAC, from its top 4, middle 6 and low 6 bits.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Result<std::optional<StreamInfo>> ParseOpenRead(std::string_view line) {
  if (Is(line, "ofrd", "fail", 2)) return std::optional<StreamInfo>();
  auto f = Starting(line, "ofrd", "good");
  if (!f) return Bad(line, "expected \"ofrd good\" or \"ofrd fail\"");
  // An empty codec text leaves two blanks in a row, which split as one: nine
  // fields then mean the codec is empty.
  if (f->size() == 11) f->insert(f->begin() + 9, std::string());
  // Twelve is the word, the status and ten values. The insertion above has put matrix and bits
  // back at 10 and 11, where they are read below.
  if (f->size() != 12) return Bad(line, "expected ten fields after \"ofrd good\"");
  const Fields& v = *f;
  StreamInfo info;
  auto w = Integer<int32_t>(v[2]), h = Integer<int32_t>(v[3]);
  auto rate = Real(v[4]);
  auto first = Integer<int32_t>(v[5]), count = Integer<int32_t>(v[6]);
  auto matrix = Integer<int32_t>(v[10]), bits = Integer<int32_t>(v[11]);
  // Every optional is tested before any is dereferenced below.
  if (!w || !h || !rate || !first || !count || !matrix || !bits)
    return Bad(line, "a numeric field is not a number");
  // Other words are refused here, so the comparisons below can take "not HasVideo" to mean
  // NoVideo.
  if (v[7] != "HasVideo" && v[7] != "NoVideo") return Bad(line, "expected HasVideo or NoVideo");
  if (v[8] != "HasAudio" && v[8] != "NoAudio") return Bad(line, "expected HasAudio or NoAudio");
  info.width = *w;
  info.height = *h;
  info.frameRate = *rate;
  info.firstFrame = *first;
  info.frameCount = *count;
  info.hasVideo = v[7] == "HasVideo";
  info.hasAudio = v[8] == "HasAudio";
  info.codec = v[9];
  info.colorMatrix = *matrix;
  info.significantBits = *bits;
  return std::optional<StreamInfo>(std::move(info));
}

Result<FrameRead> ParseReadFrame(std::string_view line) {
  auto f = Starting(line, "rdfr");
  if (f && f->size() == 3 && (*f)[1] == "fail") {
    auto n = Integer<int32_t>((*f)[2]);
    if (!n) return Bad(line, "frame number is not a number");
    return FrameRead{*n, std::nullopt};
  }
  if (f && f->size() == 4 && (*f)[1] == "good") {
    auto n = Integer<int32_t>((*f)[2]);
    auto id = Integer<uint32_t>((*f)[3]);
    // Id 0 is refused because SurfaceMappings::Map treats it as no surface.
    if (!n || !id || *id == 0) return Bad(line, "frame number or surface id is not valid");
    return FrameRead{*n, *id};
  }
  return Bad(line, "expected \"rdfr good <frame> <id>\" or \"rdfr fail <frame>\"");
}

Result<WriteOpened> ParseOpenWrite(std::string_view line) {
  if (Is(line, "ofwr", "good", 2)) return WriteOpened{true, 0};
  auto f = Starting(line, "ofwr", "fail");
  // A blank after the code adds no field, so "ofwr fail 20 " still has three.
  if (f && f->size() == 3) {
    if (auto code = Integer<int32_t>((*f)[2])) return WriteOpened{false, *code};
  }
  return Bad(line, "expected \"ofwr good\" or \"ofwr fail <code>\"");
}

Result<std::optional<PixelFormatChoice>> ParseChoosePixelFormat(std::string_view line) {
  if (Is(line, "gpix", "fail", 2)) return std::optional<PixelFormatChoice>();
  auto f = Starting(line, "gpix", "good");
  if (f && f->size() == 4) {
    auto type = Integer<int32_t>((*f)[2]);
    // Read as unsigned, so formats with the top bit set fit.
    auto format = Integer<uint32_t>((*f)[3]);
    if (type && format) return std::optional<PixelFormatChoice>(PixelFormatChoice{*type, *format});
  }
  return Bad(line, "expected \"gpix good <type> <format>\" or \"gpix fail\"");
}

Result<std::optional<int32_t>> ParseWriteFrame(std::string_view line) {
  if (Is(line, "wrfr", "fail", 2)) return std::optional<int32_t>();
  auto f = Starting(line, "wrfr", "good");
  if (f && f->size() == 3) {
    // The optional is spelled out because a plain integer would need two user-defined conversions
    // to become the Result.
    if (auto n = Integer<int32_t>((*f)[2])) return std::optional<int32_t>(*n);
  }
  return Bad(line, "expected \"wrfr good <frame>\" or \"wrfr fail\"");
}

Result<bool> ParseCopyAudio(std::string_view line) {
  if (Is(line, "cpst", "good", 2)) return true;
  if (Is(line, "cpst", "fail", 2)) return false;
  return Bad(line, "expected \"cpst good\" or \"cpst fail\"");
}

Result<std::vector<std::string>> ParseCodecList(std::string_view line) {
  auto f = Starting(line, "gtcl");
  if (!f || f->size() < 2) return Bad(line, "expected \"gtcl <count> ...\"");
  auto count = Integer<uint32_t>((*f)[1]);
  // The size test above keeps this subtraction from wrapping. "gtcl 0" passes and gives an empty
  // list.
  if (!count || *count != f->size() - 2) return Bad(line, "count does not match the codes");
  return std::vector<std::string>(f->begin() + 2, f->end());
}

Result<FrameTimes> ParseFrameTimes(std::string_view line) {
  auto f = Starting(line, "gtfd");
  if (!f || f->size() < 4) return Bad(line, "expected \"gtfd <count> <end> <scale> ...\"");
  auto count = Integer<uint32_t>((*f)[1]);
  auto endTime = Integer<int64_t>((*f)[2]);
  auto scale = Integer<int64_t>((*f)[3]);
  if (!count || !endTime || !scale) return Bad(line, "a numeric field is not a number");
  // Example: "gtfd 2 200 100 0 100" has six fields, and 6 - 4 matches the count of 2. Checking
  // before the reserve below bounds the allocation by the fields really present.
  if (*count != f->size() - 4) return Bad(line, "count does not match the frame times");
  FrameTimes t{*endTime, *scale, {}};
  t.times.reserve(*count);
  for (size_t i = 4; i < f->size(); ++i) {
    auto v = Integer<int64_t>((*f)[i]);
    if (!v) return Bad(line, "a frame time is not a number");
    t.times.push_back(*v);
  }
  return t;
}

Result<std::optional<AudioInfo>> ParseAudioInfo(std::string_view line) {
  if (Is(line, "gtad", "fail", 2)) return std::optional<AudioInfo>();
  auto f = Starting(line, "gtad");
  // The success form has no "good" word; the number of fields tells the two forms apart.
  if (f && f->size() == 3) {
    auto scale = Integer<int64_t>((*f)[1]);
    auto duration = Integer<int64_t>((*f)[2]);
    if (scale && duration) return std::optional<AudioInfo>(AudioInfo{*scale, *duration});
  }
  return Bad(line, "expected \"gtad <scale> <duration>\" or \"gtad fail\"");
}

Result<Name> ParseName(std::string_view word, std::string_view line) {
  auto f = Starting(line, word);
  if (!f || f->size() < 2) return Bad(line, "expected the word, a count and code points");
  auto count = Integer<uint32_t>((*f)[1]);
  if (!count || *count != f->size() - 2) return Bad(line, "count does not match the code points");
  Name name;
  for (size_t i = 2; i < f->size(); ++i) {
    auto cp = Integer<uint32_t>((*f)[i]);
    if (!cp) return Bad(line, "a code point is not a number");
    // The number is stored as received, while AppendUtf8 may replace it, so the two members can
    // differ for an invalid code point. "audn 2 72 105" gives 72 and 105, and "Hi" as text.
    name.codePoints.push_back(*cp);
    AppendUtf8(*cp, name.utf8);
  }
  return name;
}

Result<Meta> ParseMeta(std::string_view line) {
  auto f = Starting(line, "meta");
  if (f && f->size() == 4) f->push_back(std::string());  // empty codec text
  // The codec is the last field, so the line above can append the empty text, where ParseOpenRead
  // has to insert it in the middle.
  if (!f || f->size() != 5) return Bad(line, "expected \"meta <w> <h> <rate> <codec>\"");
  auto w = Integer<int32_t>((*f)[1]), h = Integer<int32_t>((*f)[2]);
  auto rate = Real((*f)[3]);
  if (!w || !h || !rate) return Bad(line, "a numeric field is not a number");
  return Meta{*w, *h, *rate, (*f)[4]};
}

Result<int32_t> ParseInterlace(std::string_view line) {
  auto f = Starting(line, "lace");
  if (f && f->size() == 2) {
    if (auto v = Integer<int32_t>((*f)[1])) return *v;
  }
  return Bad(line, "expected \"lace <code>\"");
}

Result<std::string> ParseVersion(std::string_view line) {
  auto f = Starting(line, "version");
  if (!f || f->size() != 2) return Bad(line, "expected \"version <text>\"");
  return (*f)[1];
}

Result<std::vector<std::string>> ParseHelp(std::string_view line) {
  auto f = Starting(line, "Commands");
  // "Commands available:" splits into two fields, so the words start at index 2. The reply carries
  // no count, and a list without words is accepted.
  if (!f || f->size() < 2 || (*f)[1] != "available:") return Bad(line, "expected the command list");
  return std::vector<std::string>(f->begin() + 2, f->end());
}

Result<std::vector<AddedWord>> ParseAddedWords(std::string_view line) {
  auto f = Starting(line, "gtwd");
  if (!f || f->size() < 2) return Bad(line, "expected \"gtwd <count> <word> <since> ...\"");
  auto count = Integer<int32_t>((*f)[1]);
  // The negative test must come before the cast, which would turn -1 into a huge size. A count of
  // 2 needs 2 + 2 * 2 = 6 fields, so the loop below always finds a complete pair.
  if (!count || *count < 0 || f->size() != 2 + 2 * static_cast<size_t>(*count))
    return Bad(line, "the count does not match the words and versions that follow");
  std::vector<AddedWord> words;
  for (size_t i = 2; i < f->size(); i += 2) words.push_back({(*f)[i], (*f)[i + 1]});
  return words;
}

Result<std::optional<PictureInfo>> ParsePicture(std::string_view line) {
  auto f = Starting(line, "gtpd");
  if (!f || f->size() < 2) return Bad(line, "expected \"gtpd good ...\" or \"gtpd fail\"");
  if ((*f)[1] == "fail" && f->size() == 2) return std::optional<PictureInfo>();
  constexpr size_t kFields = 22;
  // A minimum, not an exact number, so that appended fields pass. Only the first 22 are converted,
  // and later ones need not be numbers.
  if ((*f)[1] != "good" || f->size() < 2 + kFields)
    return Bad(line, "expected 22 fields after \"gtpd good\"");
  int64_t v[kFields];
  for (size_t i = 0; i < kFields; ++i) {
    auto n = Integer<int64_t>((*f)[2 + i]);
    if (!n) return Bad(line, "a field is not a number");
    v[i] = *n;
  }
  PictureInfo p;
  p.rotation = int32_t(v[0]);
  p.flip = v[1] != 0;
  p.primaries = int32_t(v[2]);
  p.transfer = int32_t(v[3]);
  p.matrix = int32_t(v[4]);
  p.fullRange = v[5] != 0;
  p.sarNum = int32_t(v[6]);
  p.sarDen = int32_t(v[7]);
  p.hasMastering = v[8] != 0;
  // The six chromaticities lie at v[9] to v[14], x before y for each colour: green y (c = 1, k =
  // 1) is v[12].
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 2; ++k) p.displayPrimaries[c][k] = int32_t(v[9 + 2 * c + k]);
  p.whitePoint[0] = int32_t(v[15]);
  p.whitePoint[1] = int32_t(v[16]);
  p.maxLuminance = v[17];
  p.minLuminance = v[18];
  p.hasLightLevel = v[19] != 0;
  p.maxContentLight = int32_t(v[20]);
  p.maxFrameAverageLight = int32_t(v[21]);
  return std::optional<PictureInfo>(p);
}

Result<bool> ParseGoodOrFail(std::string_view word, std::string_view line) {
  if (Is(line, word, "good", 2)) return true;
  if (Is(line, word, "fail", 2)) return false;
  return Bad(line, "expected \"" + std::string(word) + " good\" or \"" + std::string(word) + " fail\"");
}

Result<std::optional<std::string>> ParseStartTimecode(std::string_view line) {
  if (Is(line, "gttc", "fail", 2)) return std::optional<std::string>();
  auto f = Starting(line, "gttc", "good");
  // "gttc good" without a text is an Error, not an empty timecode. The text itself is passed on
  // without a check of its form.
  if (!f || f->size() != 3) return Bad(line, "expected \"gttc good <timecode>\" or \"gttc fail\"");
  return std::optional<std::string>((*f)[2]);
}

}  // namespace mh::client
