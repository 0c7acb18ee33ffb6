// What the getters answer once the movie read is gone (clof, or an ofrd that
// fails and so closes it first), as the protocol page tells hosts: the last
// movie's size, rate, codec and end time stay, its frames and audio do not.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "client/HelperProcess.h"
#include "e2e/Movies.h"

namespace mh::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

TEST(ClosedStateTest, GettersKeepTheLastMovieSizeRateCodecAndEndTime) {
  TempDir dir;
  const std::string withAudio = dir.File("a.mov");
  const std::string audioOnly = dir.File("audio.m4a");
  const std::string silent = dir.File("b.mov");
  ASSERT_TRUE(MakeMovie(withAudio, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-f", "lavfi",
                                    "-i", "sine=r=48000", "-t", "1", "-c:v", "mpeg4", "-c:a", "aac"}));
  ASSERT_TRUE(MakeMovie(audioOnly, {"-f", "lavfi", "-i", "sine=r=48000", "-t", "1", "-c:a", "aac"}));
  std::vector<std::string> args = TestPicture(64, 48, 25, 3);
  args.insert(args.end(), {"-c:v", "mjpeg"});
  ASSERT_TRUE(MakeMovie(silent, args));

  const struct {
    const char* what;
    std::vector<std::string> commands;  // after the movie was opened and read
  } ways[] = {
      {"clof", {"clof"}},
      {"ofrd of a missing file", {"ofrd " + dir.File("missing.mov")}},
      {"ofrd of a file without video", {"ofrd " + audioOnly}},
      {"clof, then a failing ofrd", {"clof", "ofrd " + dir.File("missing.mov")}},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    client::HelperProcess helper;
    ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
    auto ask = [&](const std::string& command) {
      EXPECT_TRUE(helper.Send(command));
      return helper.ReadLine(10s).value_or("<no line>");
    };
    ASSERT_EQ(ask("ofrd " + withAudio).substr(0, 9), "ofrd good");
    ASSERT_EQ(ask("rdfr 0").substr(0, 11), "rdfr good 0");
    const std::string meta = ask("gtmd");
    const std::vector<std::string> times = Fields(ask("gtfd"));
    const std::string audioName = ask("audn");
    const std::string codecName = ask("vidn");
    ASSERT_EQ(times.size(), 4u + 30u);
    ASSERT_EQ(ask("gtad").substr(0, 5), "gtad ");
    ASSERT_NE(audioName, "audn 0 ");

    for (const std::string& command : way.commands) {
      if (command.rfind("ofrd", 0) == 0) {
        EXPECT_EQ(ask(command), "ofrd fail");
      } else {
        ASSERT_TRUE(helper.Send(command));
      }
    }
    EXPECT_EQ(ask("gtmd"), meta);
    EXPECT_EQ(ask("gtfd"), "gtfd 0 " + times[2] + " 0");
    EXPECT_EQ(ask("gtil"), "lace 0");
    EXPECT_EQ(ask("gtad"), "gtad fail");
    EXPECT_EQ(ask("vidn"), codecName);
    EXPECT_EQ(ask("audn"), audioName);
    EXPECT_EQ(ask("rdfr 0"), "rdfr fail 0");

    // The audio format's name stays until a movie with audio replaces it.
    ASSERT_EQ(ask("ofrd " + silent).substr(0, 9), "ofrd good");
    EXPECT_EQ(ask("gtmd"), "meta 64 48 25 jpeg");
    EXPECT_EQ(ask("audn"), audioName);
    EXPECT_EQ(ask("gtad"), "gtad fail");
  }
}

TEST(ClosedStateTest, BeforeAnyMovieTheGettersAnswerTheDefaults) {
  client::HelperProcess helper;
  ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
  auto ask = [&](const std::string& command) {
    EXPECT_TRUE(helper.Send(command));
    return helper.ReadLine(10s).value_or("<no line>");
  };
  EXPECT_EQ(ask("gtmd"), "meta 0 0 0 \"raw \"");
  EXPECT_EQ(ask("gtfd"), "gtfd 0 0 0");
  EXPECT_EQ(ask("gtil"), "lace 0");
  EXPECT_EQ(ask("gtad"), "gtad fail");
  EXPECT_EQ(ask("audn"), "audn 0 ");
  // A codec of fewer than four characters shows as what it holds.
  ASSERT_TRUE(helper.Send("stmd 8 6 25 ab"));
  EXPECT_EQ(ask("gtmd"), "meta 8 6 25 ab");
  // A failing ofrd with nothing open keeps what the setters stored.
  ASSERT_TRUE(helper.Send("stil 2"));
  ASSERT_TRUE(helper.Send("stfd 2 600 0 24"));
  TempDir dir;
  EXPECT_EQ(ask("ofrd " + dir.File("missing.mov")), "ofrd fail");
  EXPECT_EQ(ask("gtil"), "lace 2");
  EXPECT_EQ(ask("gtfd"), "gtfd 2 0 0 0 24");
  EXPECT_EQ(ask("gtmd"), "meta 8 6 25 ab");
}

}  // namespace
}  // namespace mh::testing
