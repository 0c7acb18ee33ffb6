// The real helper fed what a careless or hostile host, or a damaged movie, can
// give it: every reply must stay one line in step with its command, and the
// helper must keep answering.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/HelperProcess.h"
#include "e2e/Movies.h"
#include "support/PrivateShm.h"

namespace mh::testing {
namespace {

using namespace std::chrono_literals;
using client::HelperProcess;

constexpr auto kReplyTimeout = 10s;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(helper_.Start(MOVIE_HELPER_BINARY)); }
  std::string Line() { return helper_.ReadLine(kReplyTimeout).value_or("<no line>"); }

  TempDir dir_;
  HelperProcess helper_;
};

// The format code of a movie's sample description is whatever four bytes the
// file holds. Written into the reply as they stand, a newline split the reply
// and every later reply answered the wrong command.
TEST_F(HostileInputTest, SampleDescriptionCodesCannotBreakTheReplyLine) {
  const std::string plain = dir_.File("plain.mov");
  std::vector<std::string> args = TestPicture(64, 48, 25, 3);
  args.insert(args.end(), {"-c:v", "mpeg4"});
  ASSERT_TRUE(MakeMovie(plain, args));
  std::string bytes = ReadAll(plain);
  // The movie has one track and one sample description: 'stsd', version and
  // flags, entry count, entry size, then the entry's format code.
  const size_t stsd = bytes.find("stsd");
  ASSERT_NE(stsd, std::string::npos);
  const size_t format = stsd + 16;
  ASSERT_EQ(bytes.substr(format, 4), "mp4v");

  const struct {
    const char* what;
    std::string code;
    std::string field;
  } cases[] = {
      {"newline", "m\np4", "m?p4"},
      {"double quote", "m\"p4", "m?p4"},
      {"quote and blank", "\" \"x", "\"? ?x\""},
      {"carriage return", "mp4\r", "mp4?"},
      {"zero byte", std::string("m\0p4", 4), "m"},
      {"all zero", std::string(4, '\0'), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.File("code" + std::to_string(n++) + ".mov");
    ASSERT_TRUE(WriteAll(path, bytes.substr(0, format) + c.code + bytes.substr(format + 4)));
    ASSERT_TRUE(helper_.Send("ofrd " + path));
    ASSERT_TRUE(helper_.Send("gtmd"));
    ASSERT_TRUE(helper_.Send("vers"));
    EXPECT_EQ(Line(), "ofrd good 64 48 25 0 3 HasVideo NoAudio " + c.field + " 1 0");
    EXPECT_EQ(Line(), "meta 64 48 25 " + c.field);
    EXPECT_EQ(Line(), "version 1.1");
  }
}

// A host passing an untrusted name must not let the name's tail run as
// commands: what follows the cut of an over-long token is dropped up to the
// token's end.
TEST_F(HostileInputTest, TheRestOfAnOverLongNameIsNoCommand) {
  const std::string name(4095, 'n');
  for (const std::string& tail : {std::string("Xquit"), std::string(" quit"), std::string("\nquit")}) {
    SCOPED_TRACE(tail);
    ASSERT_TRUE(helper_.Send("ofrd \"" + name + tail + "\" vers"));
    EXPECT_EQ(Line(), "ofrd fail");
    EXPECT_EQ(Line(), "version 1.1");
  }
}

// With shared memory full, a frame whose surface cannot be made is a failed
// read with a line on standard error, and smaller frames are still served.
// Made sparse, the surface was found out by the decoder's first store into a
// missing page, a SIGBUS that ended the helper.
TEST(FullSharedMemoryTest, AFrameWithoutRoomFailsAndSmallerOnesAreStillServed) {
  TempDir dir;
  const std::string large = dir.File("large.mov");
  const std::string small = dir.File("small.mov");
  for (const auto& [path, width, height] : {std::tuple{large, 1024, 576}, std::tuple{small, 64, 48}}) {
    std::vector<std::string> args = TestPicture(width, height, 25, 3);
    args.insert(args.end(), {"-c:v", "mpeg4"});
    ASSERT_TRUE(MakeMovie(path, args));
  }
  // A 1 MiB /dev/shm: a 64 x 48 frame fits many times, a 1024 x 576 one
  // ('2vuy', 1.1 MiB) not once.
  HelperProcess helper;
  ASSERT_TRUE(helper.Start(WITH_PRIVATE_SHM, {std::to_string(1 << 20), MOVIE_HELPER_BINARY}));
  auto line = [&] { return helper.ReadLine(kReplyTimeout).value_or("<no line>"); };
  ASSERT_TRUE(helper.Send("vers"));
  if (const std::string first = line(); first != "version 1.1") {
    if (helper.Wait(kReplyTimeout) == kNoPrivateShm)
      GTEST_SKIP() << "no private /dev/shm here: needs root or unprivileged user namespaces";
    FAIL() << first;
  }
  ASSERT_TRUE(helper.Send("ofrd " + large));
  ASSERT_THAT(line(), ::testing::StartsWith("ofrd good 1024 576 25 "));
  for (const char* frame : {"0", "1"}) {
    ASSERT_TRUE(helper.Send(std::string("rdfr ") + frame));
    EXPECT_EQ(line(), std::string("rdfr fail ") + frame);
  }
  EXPECT_NE(helper.StandardError().find("No space left on device"), std::string::npos)
      << helper.StandardError();
  ASSERT_TRUE(helper.Send("ofrd " + small));
  ASSERT_THAT(line(), ::testing::StartsWith("ofrd good 64 48 25 "));
  for (const std::string frame : {"0", "1", "2", "0"}) {
    ASSERT_TRUE(helper.Send("rdfr " + frame));
    EXPECT_THAT(line(), ::testing::StartsWith("rdfr good " + frame + " "));
  }
  ASSERT_TRUE(helper.Send("quit"));
  EXPECT_EQ(line(), "done");
  EXPECT_EQ(helper.Wait(kReplyTimeout), std::optional<int>(0));
}

}  // namespace
}  // namespace mh::testing
