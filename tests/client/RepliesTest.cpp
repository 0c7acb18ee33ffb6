// Reply parsing without a helper: good replies give their fields, fail replies
// are values, and anything else is an Error rather than a crash or a guess.

#include "client/Replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mh::client {
namespace {

using Strings = std::vector<std::string>;

// The last quoted row differs from the token reader: there an unclosed stretch is dropped, while
// here it gives a field. A field at the end of the line likewise needs no separator after it.
TEST(SplitFields, SplitsLikeTheHelpersTokenReader) {
  struct Case {
    const char* line;
    Strings fields;
  };
  const Case cases[] = {
      {"gtcl 2 \"raw \" jpeg", {"gtcl", "2", "raw ", "jpeg"}},
      {"  a   b  ", {"a", "b"}},
      {"ab\"cd ef\"gh", {"abcd ef", "gh"}},  // a closing quote ends the field at once
      {"\"\" x", {"x"}},                     // an empty quoted stretch gives nothing
      {"a\tb", {"a\tb"}},                    // only blank and newline separate
      {"\"open", {"open"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFields(c.line), c.fields) << c.line;
}

// The fields after good are width, height, rate, first frame, frame count, the two presence words,
// codec, colour matrix and significant bits. The codec is quoted when it holds a blank, and that
// blank is part of the code.
TEST(ParseOpenRead, GoodReplyGivesTheTenFields) {
  auto r = ParseOpenRead("ofrd good 720 480 29.97 0 300 HasVideo NoAudio \"raw \" 1 10");
  ASSERT_TRUE(r) << r.error();
  // There are two layers to check before the fields may be used: the outer result is false for a
  // malformed line, and the inner optional is empty for a well-formed fail.
  ASSERT_TRUE(r.value());
  const StreamInfo& s = *r.value();
  EXPECT_EQ(s.width, 720);
  EXPECT_EQ(s.height, 480);
  EXPECT_DOUBLE_EQ(s.frameRate, 29.97);
  EXPECT_EQ(s.firstFrame, 0);
  EXPECT_EQ(s.frameCount, 300);
  EXPECT_TRUE(s.hasVideo);
  EXPECT_FALSE(s.hasAudio);
  EXPECT_EQ(s.codec, "raw ");
  EXPECT_EQ(s.colorMatrix, 1);
  EXPECT_EQ(s.significantBits, 10);

  auto other = ParseOpenRead("ofrd good 1920 1080 25 0 250 NoVideo HasAudio avc1 2 0");
  ASSERT_TRUE(other && other.value());
  EXPECT_FALSE(other.value()->hasVideo);
  EXPECT_TRUE(other.value()->hasAudio);
  EXPECT_EQ(other.value()->codec, "avc1");
}

// Splitting drops the empty place between the blanks, so nine fields follow good instead of ten.
// The count alone cannot settle it: the first long row of the bad list below also has nine, but
// there avc1 stands where a number is due, and it is refused.
TEST(ParseOpenRead, EmptyCodecTextStillParses) {
  // The helper writes two blanks in a row for a codec without text.
  auto r = ParseOpenRead("ofrd good 64 48 30 0 3 HasVideo NoAudio  0 0");
  ASSERT_TRUE(r && r.value()) << r.error();
  EXPECT_EQ(r.value()->codec, "");
  EXPECT_EQ(r.value()->colorMatrix, 0);
}

TEST(ParseOpenRead, FailAndMalformed) {
  auto fail = ParseOpenRead("ofrd fail");
  ASSERT_TRUE(fail);
  EXPECT_FALSE(fail.value());
  // A bad line must give an error with some text in it, which separates it from the fail reply
  // above. The large width does not fit in 32 bits and has to be refused, not cut down to a wrong
  // number.
  for (const char* bad : {
           "", "ofrd", "ofrd good", "ofrd fail 3", "rdfr good 1 2",
           "ofrd good 720 480 29.97 0 300 HasVideo NoAudio avc1 1",       // a field short of empty codec
           "ofrd good x 480 29.97 0 300 HasVideo NoAudio avc1 1 0",      // not a number
           "ofrd good 720 480 fast 0 300 HasVideo NoAudio avc1 1 0",
           "ofrd good 720 480 25 0 300 Video NoAudio avc1 1 0",          // wrong presence word
           "ofrd good 720 480 25 0 300 HasVideo NoAudio avc1 1 0 extra",
           "ofrd good 99999999999 480 25 0 300 HasVideo NoAudio avc1 1 0",  // beyond 32 bits
       }) {
    auto r = ParseOpenRead(bad);
    EXPECT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().empty()) << bad;
  }
}

// Surface ids are unsigned 32-bit decimals from 1 to 4294967295. The id used here is above
// 2147483647, so a signed parse would lose it. 0 and 4294967296 are refused, and so is -5, which
// strtoul would quietly wrap to a large number. A fail reply still carries its frame number but
// has no surface.
TEST(ParseReadFrame, GoodFailAndMalformed) {
  auto good = ParseReadFrame("rdfr good 12 3735928559");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->frame, 12);
  EXPECT_EQ(good->surfaceId, 3735928559u);  // unsigned decimal, above 2^31
  auto fail = ParseReadFrame("rdfr fail -1");
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->frame, -1);
  EXPECT_FALSE(fail->surfaceId);
  for (const char* bad : {"rdfr good 12", "rdfr good 12 0", "rdfr good 12 -5", "rdfr fail",
                          "rdfr good a 1", "rdfr good 1 4294967296", "rdfr maybe 1 2", "fail fail"})
    EXPECT_FALSE(ParseReadFrame(bad)) << bad;
}

// A refused open carries a number that the host can read from failCode, so fail without one is
// malformed, while good takes nothing after it.
TEST(ParseWriteSide, GoodFailAndMalformed) {
  auto ofwr = ParseOpenWrite("ofwr good");
  ASSERT_TRUE(ofwr);
  EXPECT_TRUE(ofwr->ok);
  auto ofwrFail = ParseOpenWrite("ofwr fail 10 ");  // the failure line ends with a blank
  ASSERT_TRUE(ofwrFail);
  EXPECT_FALSE(ofwrFail->ok);
  EXPECT_EQ(ofwrFail->failCode, 10);
  for (const char* bad : {"ofwr fail", "ofwr fail x", "ofwr good 1", "ofwr"})
    EXPECT_FALSE(ParseOpenWrite(bad)) << bad;

  // The pixel format travels as a decimal number whose bytes are the four letters, first letter
  // highest: 1111970369 is 0x42475241, with 0x42 for B, 0x47 for G, 0x52 for R and 0x41 for A. The
  // letters themselves are refused.
  auto gpix = ParseChoosePixelFormat("gpix good 410 1111970369");
  ASSERT_TRUE(gpix && gpix.value());
  EXPECT_EQ(gpix.value()->pixelType, 410);
  EXPECT_EQ(gpix.value()->pixelFormat, 0x42475241u);  // 'BGRA'
  auto gpixFail = ParseChoosePixelFormat("gpix fail");
  ASSERT_TRUE(gpixFail);
  EXPECT_FALSE(gpixFail.value());
  for (const char* bad : {"gpix good 410", "gpix good 410 BGRA", "gpix"})
    EXPECT_FALSE(ParseChoosePixelFormat(bad)) << bad;

  // The value is the frame number on success and empty on failure, so wrfr fail 7 is malformed: a
  // failure names no frame here, unlike rdfr.
  auto wrfr = ParseWriteFrame("wrfr good 7");
  ASSERT_TRUE(wrfr);
  EXPECT_EQ(wrfr.value(), 7);
  auto wrfrFail = ParseWriteFrame("wrfr fail");
  ASSERT_TRUE(wrfrFail);
  EXPECT_FALSE(wrfrFail.value());
  for (const char* bad : {"wrfr good", "wrfr fail 7", "wrfr good seven"})
    EXPECT_FALSE(ParseWriteFrame(bad)) << bad;

  // Three outcomes must stay apart: true for good, false for fail, and an error for anything else.
  // Testing just the outer result would take a fail for a success.
  EXPECT_EQ(ParseCopyAudio("cpst good").value(), true);
  EXPECT_EQ(ParseCopyAudio("cpst fail").value(), false);
  EXPECT_FALSE(ParseCopyAudio("cpst"));
  EXPECT_FALSE(ParseCopyAudio("cpst good 1"));
}

// Without the quotes the trailing blank of the first code would be lost as a separator. The stated
// count guards the list: 3 with two codes and 1 with two codes are both refused, while 0 gives an
// empty list and no error.
TEST(ParseCodecList, QuotedCodesAreUnquotedAndTheCountMustAgree) {
  auto two = ParseCodecList("gtcl 2 \"raw \" jpeg");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two.value(), (Strings{"raw ", "jpeg"}));
  auto none = ParseCodecList("gtcl 0");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (const char* bad : {"gtcl", "gtcl 3 a b", "gtcl 1 a b", "gtcl x a", "gtcl -1"})
    EXPECT_FALSE(ParseCodecList(bad)) << bad;
}

// The order is count, end time, time scale, then as many times as the count says. The first three
// are needed even when there are no times, so gtfd 0 0 0 parses and gtfd 0 0 does not. Times and
// end may be negative.
TEST(ParseFrameTimes, CountEndScaleAndTimes) {
  auto t = ParseFrameTimes("gtfd 3 60 600 0 20 40");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->endTime, 60);
  EXPECT_EQ(t->timeScale, 600);
  EXPECT_EQ(t->times, (std::vector<int64_t>{0, 20, 40}));
  auto empty = ParseFrameTimes("gtfd 0 0 0");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->times.empty());
  auto negative = ParseFrameTimes("gtfd 1 -5 600 -10");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->times, (std::vector<int64_t>{-10}));
  for (const char* bad : {"gtfd 0 0", "gtfd 2 60 600 0", "gtfd 1 60 600 0 20", "gtfd 1 60 600 x"})
    EXPECT_FALSE(ParseFrameTimes(bad)) << bad;
}

TEST(ParseProperties, AudioInfoMetaInterlaceVersionHelp) {
  auto ad = ParseAudioInfo("gtad 48000 96000");
  ASSERT_TRUE(ad && ad.value());
  EXPECT_EQ(ad.value()->timeScale, 48000);
  EXPECT_EQ(ad.value()->duration, 96000);
  auto adFail = ParseAudioInfo("gtad fail");
  ASSERT_TRUE(adFail);
  EXPECT_FALSE(adFail.value());
  EXPECT_FALSE(ParseAudioInfo("gtad 48000"));

  auto meta = ParseMeta("meta 720 480 29.97 \"raw \"");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->width, 720);
  EXPECT_DOUBLE_EQ(meta->frameRate, 29.97);
  EXPECT_EQ(meta->codec, "raw ");
  // A codec without text leaves just a blank at the end of the line, which splitting drops. Three
  // fields after the word therefore mean an empty codec, and two are too few.
  auto metaEmpty = ParseMeta("meta 0 0 0 ");
  ASSERT_TRUE(metaEmpty) << metaEmpty.error();
  EXPECT_EQ(metaEmpty->codec, "");
  EXPECT_FALSE(ParseMeta("meta 720 480"));
  // The answer starts with meta, so a line that starts with gtmd is refused although its fields
  // are in order. The same goes for version and vers below.
  EXPECT_FALSE(ParseMeta("gtmd 720 480 25 avc1"));

  EXPECT_EQ(ParseInterlace("lace 16").value(), 16);
  EXPECT_FALSE(ParseInterlace("lace"));
  EXPECT_FALSE(ParseInterlace("lace x"));

  EXPECT_EQ(ParseVersion("version 1.1").value(), "1.1");
  EXPECT_FALSE(ParseVersion("vers 1.1"));

  // The count is of pairs, not fields: 2 is followed by four fields, each word with its version.
  // The first gtwd is the name of the reply and the second is an entry in the list.
  auto added = ParseAddedWords("gtwd 2 gtwd 1.2 abcd 1.3");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added.value(), (std::vector<AddedWord>{{"gtwd", "1.2"}, {"abcd", "1.3"}}));
  auto none = ParseAddedWords("gtwd 0");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(ParseAddedWords("gtwd 2 gtwd 1.2"));  // a pair short
  EXPECT_FALSE(ParseAddedWords("gtwd 1 gtwd"));      // a word without its version
  EXPECT_FALSE(ParseAddedWords("gtwd -1"));

  auto help = ParseHelp("Commands available: ofrd ofwr quit");
  ASSERT_TRUE(help);
  EXPECT_EQ(help.value(), (Strings{"ofrd", "ofwr", "quit"}));
  EXPECT_FALSE(ParseHelp("Exiting..."));
}

// gtpd: fixed fields in a fixed order, so that a later helper may append
// fields that an older host ignores.
TEST(ParsePicture, FieldsInTheirOrder) {
  // 22 values follow good: eight for orientation, colour and pixel aspect, a mastering flag with
  // ten values, and a light-level flag with two. The primaries come as pairs, so the third and
  // fourth numbers after the mastering flag, 13250 and 34500, are displayPrimaries[1].
  auto p = ParsePicture(
      "gtpd good 90 1 9 18 9 1 4 3 1 34000 16000 13250 34500 7500 3000 15635 16450 10000000 50 1 "
      "1000 400");
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->has_value());
  const PictureInfo& v = **p;
  EXPECT_EQ(v.rotation, 90);
  EXPECT_TRUE(v.flip);
  EXPECT_EQ(v.primaries, 9);
  EXPECT_EQ(v.transfer, 18);
  EXPECT_EQ(v.matrix, 9);
  EXPECT_TRUE(v.fullRange);
  EXPECT_EQ(v.sarNum, 4);
  EXPECT_EQ(v.sarDen, 3);
  EXPECT_TRUE(v.hasMastering);
  EXPECT_EQ(v.displayPrimaries[0][0], 34000);
  EXPECT_EQ(v.displayPrimaries[1][1], 34500);
  EXPECT_EQ(v.displayPrimaries[2][0], 7500);
  EXPECT_EQ(v.whitePoint[0], 15635);
  EXPECT_EQ(v.whitePoint[1], 16450);
  EXPECT_EQ(v.maxLuminance, 10000000);
  EXPECT_EQ(v.minLuminance, 50);
  EXPECT_TRUE(v.hasLightLevel);
  EXPECT_EQ(v.maxContentLight, 1000);
  EXPECT_EQ(v.maxFrameAverageLight, 400);

  // The 22 expected values come first, then 7 and 8 as extras. A longer good line is fine, a
  // shorter one is not.
  auto longer = ParsePicture("gtpd good 0 0 2 2 2 0 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 7 8");
  ASSERT_TRUE(longer) << longer.error();
  EXPECT_TRUE(longer->has_value()) << "fields appended later are ignored";
  auto fail = ParsePicture("gtpd fail");
  ASSERT_TRUE(fail) << fail.error();
  EXPECT_FALSE(fail->has_value());
  // A flag of 0 does not shorten the line: the values it covers must still be sent, here as zeros,
  // or later fields would move out of place.
  EXPECT_FALSE(ParsePicture("gtpd good 0 0 2 2 2 0 1 1 0"));  // fields missing
  EXPECT_FALSE(ParsePicture("gtpd good 0 0 2 2 x 0 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0"));
  EXPECT_FALSE(ParsePicture("gtpd fail 3"));
  EXPECT_FALSE(ParsePicture("gtfd good 0 0 2 2 2 0 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0"));
}

// A name travels as a count and that many decimal code points, so blanks and non-ASCII letters
// need no quoting. For example 233 is 0xE9, which takes two bytes in UTF-8, C3 A9, while 8364
// takes three and 127916 four.
TEST(ParseName, CodePointsGiveUtf8) {
  struct Case {
    const char* line;
    std::vector<uint32_t> codePoints;
    std::string utf8;
  };
  // In the last row 55296 is 0xD800, a surrogate, and 1114112 is 0x110000, one past the end of
  // Unicode. codePoints keeps the numbers as sent, while utf8 gets the replacement character EF BF
  // BD for each.
  const Case cases[] = {
      {"audn 4 97 97 99 32", {97, 97, 99, 32}, "aac "},
      {"audn 0 ", {}, ""},  // an empty name still has the blank after the count
      {"audn 3 233 8364 127916", {233, 8364, 127916}, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC"},
      {"audn 2 55296 1114112", {55296, 1114112}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // not characters
  };
  for (const auto& c : cases) {
    auto r = ParseName("audn", c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error();
    EXPECT_EQ(r->codePoints, c.codePoints) << c.line;
    EXPECT_EQ(r->utf8, c.utf8) << c.line;
  }
  // The first argument is the word the caller expects, so a sound vidn reply is an error when audn
  // was asked for. The other rows break the count: none given, one point short, one too many, and
  // a negative point.
  for (const char* bad : {"audn", "audn 2 97", "audn 1 97 98", "audn 1 -3", "vidn 1 97"})
    EXPECT_FALSE(ParseName("audn", bad)) << bad;
  EXPECT_TRUE(ParseName("vidn", "vidn 7 117 110 107 110 111 119 110"));
}

}  // namespace
}  // namespace mh::client

namespace mh::client {
namespace {

// ParseGoodOrFail serves several commands and is told which word to expect. A reply to another
// command is an error even when it says good, so an answer that is out of step is not taken for
// this one.
TEST(ParseDelivery, GoodOrFailAndTheStartTimecode) {
  for (const char* word : {"sttc", "colx", "mdcv", "clli"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ParseGoodOrFail(word, std::string(word) + " good").value(), true);
    EXPECT_EQ(ParseGoodOrFail(word, std::string(word) + " fail").value(), false);
    EXPECT_FALSE(ParseGoodOrFail(word, std::string(word) + " good 1"));
    EXPECT_FALSE(ParseGoodOrFail(word, "cpst good"));  // another word's answer
  }
  // The timecode is kept as text, with the semicolon before the last pair as it was sent. A fail
  // gives an empty optional, which is a valid answer, while good without a timecode is an error.
  EXPECT_EQ(ParseStartTimecode("gttc good 01:00:00;02").value(), std::optional<std::string>("01:00:00;02"));
  EXPECT_EQ(ParseStartTimecode("gttc fail").value(), std::nullopt);
  EXPECT_FALSE(ParseStartTimecode("gttc good"));
  EXPECT_FALSE(ParseStartTimecode("gttc good 01:00:00:00 extra"));
  EXPECT_FALSE(ParseStartTimecode("sttc good"));
}

}  // namespace
}  // namespace mh::client
