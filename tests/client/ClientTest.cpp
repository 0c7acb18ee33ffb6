// The client against stand-in helpers made with /bin/sh, for what the real
// helper only does in rare situations: stalls ("fail fail"), ending mid-request
// ("done"), silence. Also the text the client writes for its commands.

#include "client/Client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/surface/Surface.h"

namespace mh::client {
namespace {

using namespace std::chrono_literals;

// The text must come back as the same tokens from the helper's reader, so a token with a blank or
// a newline is put in quotes. Without them the path would arrive as two tokens.
TEST(FormatCommand, QuotesTokensWithBlanksAndRefusesWhatCannotTravel) {
  EXPECT_EQ(Client::FormatCommand({"rdfr", "12"}).value(), "rdfr 12\n");
  EXPECT_EQ(Client::FormatCommand({"ofrd", "/tmp/my movie.mov"}).value(),
            "ofrd \"/tmp/my movie.mov\"\n");
  EXPECT_EQ(Client::FormatCommand({"stmd", "1", "2", "25", "raw "}).value(),
            "stmd 1 2 25 \"raw \"\n");
  EXPECT_EQ(Client::FormatCommand({"ofrd", "a\nb"}).value(), "ofrd \"a\nb\"\n");
  EXPECT_TRUE(Client::FormatCommand({"ofrd", std::string(4095, 'x')}));
  // An empty token would vanish on the way, 4096 bytes is one over the longest token, a quote
  // would end or open a quoted stretch, and a zero byte would split the token.
  for (const std::string& bad :
       {std::string(), std::string(4096, 'x'), std::string("say \"hi\""), std::string("a\0b", 3)})
    EXPECT_FALSE(Client::FormatCommand({"ofrd", bad})) << bad.size();
}

// 29.97f is not exactly 29.97, yet the short text is enough to read back the same float.
TEST(FormatFloat, RoundTripsThroughTheHelpersReading) {
  EXPECT_EQ(FormatFloat(25.0f), "25");
  EXPECT_EQ(FormatFloat(29.97f), "29.97");
  EXPECT_EQ(std::stof(FormatFloat(23.976f)), 23.976f);
}


TEST(Client, StallLineIsAnErrorAndTheNextCommandWorks) {
  Client c;
  // Each read takes one command line, so the replies stay in step with the calls. The third read
  // holds the script until Stop, and its exit status 0 is what Stop returns.
  ASSERT_TRUE(c.Start("/bin/sh", {"-c", "read l; echo 'fail fail'; read l; echo 'version 1.1'; "
                                        "read l; echo done"}));
  auto first = c.Version();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("stall"), std::string::npos) << first.error();
  auto second = c.Version();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second.value(), "1.1");
  EXPECT_EQ(c.Stop(10s), 0);
}

TEST(Client, DoneInsteadOfAReplyEndsTheSession) {
  Client c;
  ASSERT_TRUE(c.Start("/bin/sh", {"-c", "read l; echo done"}));
  auto r = c.ReadFrame(3);
  ASSERT_FALSE(r);
  EXPECT_FALSE(c.running());
  EXPECT_FALSE(c.GetMeta()) << "no command is sent to an ended helper";
  EXPECT_FALSE(c.SetInterlace(1));
  EXPECT_EQ(c.Stop(10s), 0);
}

TEST(Client, MalformedReplyIsAnErrorNotACrash) {
  Client c;
  ASSERT_TRUE(c.Start("/bin/sh", {"-c", "read l; echo 'rdfr good twelve'; cat > /dev/null"}));
  auto r = c.ReadFrame(12);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("rdfr good twelve"), std::string::npos) << r.error();
}

TEST(Client, SilenceTimesOutAndAHelperThatDiesIsReported) {
  Client c;
  c.setReplyTimeout(50ms);
  // The first request ends the first read and gets no answer. The second ends the other read and
  // the script exits, well within the longer time-out, so the failure comes from the ending.
  ASSERT_TRUE(c.Start("/bin/sh", {"-c", "read l; read l; exit 0"}));
  EXPECT_FALSE(c.Version());  // no answer within the time-out
  c.setReplyTimeout(10s);
  auto gone = c.Version();  // the stand-in exits without a word
  ASSERT_FALSE(gone);
  EXPECT_FALSE(c.running());
}

TEST(Client, SurfacesForTheHostMapTheHelpersAndCreateItsOwn) {
  auto mine = Client::CreateSurface(4, 2, 16, 32);
  ASSERT_TRUE(mine);
  // Byte 3 is written through one mapping and read through the other, which shows that both share
  // the memory. The mapped side is read-only, and id 0 names no surface.
  mine->data()[3] = 99;
  auto mapped = Client::MapSurface(mine->id());
  ASSERT_TRUE(mapped);
  EXPECT_FALSE(mapped->writable());
  EXPECT_EQ(mapped->data()[3], 99);
  EXPECT_FALSE(Client::MapSurface(0));
}

}  // namespace
}  // namespace mh::client
