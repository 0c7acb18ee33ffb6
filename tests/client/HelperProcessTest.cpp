// The child-process handle, driven with /bin/sh standing in for the helper so
// that these tests do not depend on the helper's own behaviour.

#include "client/HelperProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

namespace mh::client {
namespace {

using namespace std::chrono_literals;

TEST(HelperProcess, EchoesLinesAndReportsExitStatusAndStandardError) {
  HelperProcess p;
  ASSERT_TRUE(p.Start("/bin/sh", {"-c", "read a; echo \"got $a\"; echo oops >&2; read b; exit 3"}));
  EXPECT_TRUE(p.running());
  // Nothing is written before input arrives: the read times out empty.
  EXPECT_FALSE(p.ReadLine(50ms));
  ASSERT_TRUE(p.Send("one two"));
  EXPECT_EQ(p.ReadLine(10s), "got one two");
  ASSERT_TRUE(p.Send("x"));
  EXPECT_EQ(p.Wait(10s), 3);
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.StandardError(), "oops\n");
  // Output has ended: no more lines.
  EXPECT_FALSE(p.ReadLine(10ms));
}

TEST(HelperProcess, StartsAgainOnlyOnceTheFirstChildHasEndedAndBeenWaitedFor) {
  HelperProcess p;
  ASSERT_TRUE(p.Start("/bin/sh", {"-c", "echo first; echo err1 >&2; read x; exit 0"}));
  EXPECT_FALSE(p.Start("/bin/sh", {"-c", "exit 0"}));  // still running
  EXPECT_EQ(p.ReadLine(10s), "first");
  p.CloseInput();
  ASSERT_EQ(p.Wait(10s), 0);
  ASSERT_TRUE(p.Start("/bin/sh", {"-c", "echo second; exit 4"}));
  EXPECT_EQ(p.ReadLine(10s), "second");  // nothing left over from the first
  EXPECT_EQ(p.Wait(10s), 4);
  EXPECT_EQ(p.StandardError(), "");
}

TEST(HelperProcess, LinesSplitAcrossWritesAndSeveralPerWriteArriveOneByOne) {
  HelperProcess p;
  ASSERT_TRUE(p.Start("/bin/sh", {"-c", "printf 'ab'; sleep 0.1; printf 'c\\nd\\ne\\n'"}));
  EXPECT_EQ(p.ReadLine(10s), "abc");
  EXPECT_EQ(p.ReadLine(10s), "d");
  EXPECT_EQ(p.ReadLine(10s), "e");
  EXPECT_FALSE(p.ReadLine(10s));  // end of output, not a timeout
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST(HelperProcess, HangUpEndsAChildThatReadsToEndOfInput) {
  HelperProcess p;
  ASSERT_TRUE(p.Start("/bin/cat"));
  ASSERT_TRUE(p.Send("line"));
  EXPECT_EQ(p.ReadLine(10s), "line");
  p.CloseInput();
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_FALSE(p.Write("late"));
}

TEST(HelperProcess, SignalEndingIsReportedAs128PlusSignal) {
  HelperProcess p;
  ASSERT_TRUE(p.Start("/bin/sleep", {"100"}));
  EXPECT_FALSE(p.Wait(20ms));
  ASSERT_TRUE(p.Kill(SIGKILL));
  EXPECT_EQ(p.Wait(10s), 128 + SIGKILL);
}

// Guards against SIGPIPE killing the host when the helper is gone.
TEST(HelperProcess, WritingToAChildThatExitedFailsInsteadOfRaisingSigpipe) {
  HelperProcess p;
  ASSERT_TRUE(p.Start("/bin/true"));
  ASSERT_EQ(p.Wait(10s), 0);
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(p.Write(big));
}

TEST(HelperProcess, StartOfAMissingBinaryFails) {
  HelperProcess p;
  EXPECT_FALSE(p.Start("/nonexistent/movie-helper-binary"));
  EXPECT_FALSE(p.running());
}

TEST(HelperProcess, DestructorEndsAChildThatIgnoresHangUp) {
  pid_t pid;
  {
    HelperProcess p;
    ASSERT_TRUE(p.Start("/bin/sh", {"-c", "trap '' HUP; exec sleep 100"}));
    pid = p.pid();
  }
  // Reaped: the pid no longer names our child.
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace mh::client
