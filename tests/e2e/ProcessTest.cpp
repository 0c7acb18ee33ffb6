// The helper process as a host sees it: framing of the command stream, the
// stall limit, and every way the run ends ("done", exit status 0).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/HelperProcess.h"
#include "client/Replies.h"

namespace mh {
namespace {

using namespace std::chrono_literals;
using client::HelperProcess;

// Generous: only a helper that never answers runs into them.
constexpr auto kReplyTimeout = 10s;
constexpr auto kExitTimeout = 10s;

const std::vector<std::string> kEndOfOutput = {"<end of output>"};

class ProcessTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(helper_.Start(MOVIE_HELPER_BINARY, args));
  }
  std::string Line() { return helper_.ReadLine(kReplyTimeout).value_or("<no line>"); }
  // Lines until the output ends.
  std::vector<std::string> RemainingLines() {
    std::vector<std::string> lines;
    while (auto line = helper_.ReadLine(kReplyTimeout)) lines.push_back(*line);
    return lines;
  }
  void ExpectNormalEnd() { EXPECT_EQ(helper_.Wait(kExitTimeout), std::optional<int>(0)); }
  // Answers prove the loop runs (and its handlers are installed).
  void ExpectAnswering() {
    ASSERT_TRUE(helper_.Send("vers"));
    ASSERT_EQ(Line(), "version 1.1");
  }

  HelperProcess helper_;
};

TEST_F(ProcessTest, ArgumentsAreQueuedAsCommands) {
  Start({"vers", "quit"});
  EXPECT_EQ(RemainingLines(), (std::vector<std::string>{"version 1.1", "done"}));
  ExpectNormalEnd();
}

// Hosts written for version 1.1 must see its replies unchanged; words added
// since are learnt from gtwd, never by sending a word that may be unknown.
TEST_F(ProcessTest, AddedWordsAreListedAndFirstVersionRepliesStay) {
  Start();
  ASSERT_TRUE(helper_.Send("vers gtwd help"));
  EXPECT_EQ(Line(), "version 1.1");
  auto added = client::ParseAddedWords(Line());
  ASSERT_TRUE(added) << added.error();
  EXPECT_NE(std::find(added->begin(), added->end(), client::AddedWord{"gtwd", "1.2"}), added->end());
  const std::string help = Line();
  for (const client::AddedWord& word : *added) {
    EXPECT_NE(word.since, "1.1") << word.word;
    EXPECT_EQ(help.find(" " + word.word), std::string::npos) << word.word << " joined help's list";
  }
  EXPECT_EQ(RemainingLines(), (std::vector<std::string>{"Exiting...", "done"}));
  ExpectNormalEnd();
}

TEST_F(ProcessTest, ArgumentWithBlanksStaysOneToken) {
  // Split, it would answer vers and end; whole, it is an unknown word.
  Start({"vers quit"});
  EXPECT_EQ(Line(), "fail fail");
  ExpectAnswering();
  ASSERT_TRUE(helper_.Send("quit"));
  EXPECT_EQ(RemainingLines(), (std::vector<std::string>{"done"}));
  ExpectNormalEnd();
}

TEST_F(ProcessTest, TwoCommandsOnOneLineAnswerInOrder) {
  Start();
  ASSERT_TRUE(helper_.Send("vers info"));
  EXPECT_EQ(Line(), "version 1.1");
  EXPECT_EQ(Line().substr(0, 5), "info ");
}

TEST_F(ProcessTest, QuotedPathIsOneToken) {
  Start();
  // Split at the blank, the tail would block the vers that follows.
  ASSERT_TRUE(helper_.Send("ofrd \"/no such folder/my movie.mov\" vers"));
  EXPECT_EQ(Line(), "ofrd fail");
  EXPECT_EQ(Line(), "version 1.1");
}

// A command waits on the input for arguments that come in a later write,
// instead of spinning through the stall limit before they can arrive.
TEST_F(ProcessTest, ArgumentsArrivingInLaterWritesCompleteTheCommand) {
  const struct {
    std::vector<std::string> writes;
    std::string reply;
  } cases[] = {
      {{"rdfr", "7"}, "rdfr fail 7"},  // nothing is open: out of range
      {{"stfd 3 600", "0", "20 40"}, "gtfd 3 0 0 0 20 40"},
  };
  Start();
  for (const auto milliseconds : {0, 1, 30, 300}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.writes.front() + " pieces " + std::to_string(milliseconds) + " ms apart");
      for (const std::string& piece : c.writes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        ASSERT_TRUE(helper_.Send(piece));
      }
      if (c.writes.front() == "stfd 3 600") {
        ASSERT_TRUE(helper_.Send("gtfd"));
      }
      EXPECT_EQ(Line(), c.reply);
    }
  }
}

// The stall limit still holds for a command whose arguments never come.
TEST_F(ProcessTest, ACommandWhoseArgumentsNeverComeStallsOut) {
  Start();
  ASSERT_TRUE(helper_.Send("rdfr"));
  EXPECT_EQ(helper_.ReadLine(60s), std::optional<std::string>("fail fail"));
  ExpectAnswering();
}

TEST_F(ProcessTest, StalledQueueIsDiscardedWithFailFail) {
  const char* stalls[] = {
      "VERS\n",     // words are case-sensitive
      "vers\r\n",   // a carriage return is a token byte
      "frob 1 2\n", // unknown word
  };
  Start();
  for (const char* input : stalls) {
    ASSERT_TRUE(helper_.Write(input));
    EXPECT_EQ(Line(), "fail fail") << input;
    ExpectAnswering();
  }
}

TEST_F(ProcessTest, HelpAnswersAndEndsTheRun) {
  Start();
  ASSERT_TRUE(helper_.Send("help"));
  const std::vector<std::string> lines = RemainingLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "Commands available: ofrd ofwr rdfr wrfr cpst gtmd stmd gtcl gtfd stfd gtad audn vidn gtil "
            "stil clof vers help info quit");
  EXPECT_EQ(lines[1], "Exiting...");
  EXPECT_EQ(lines[2], "done");
  ExpectNormalEnd();
}

TEST_F(ProcessTest, QuitEndsTheRunBeforeLaterCommands) {
  Start();
  ASSERT_TRUE(helper_.Send("quit\nvers"));
  EXPECT_EQ(RemainingLines(), (std::vector<std::string>{"done"}));
  ExpectNormalEnd();
}

TEST_F(ProcessTest, HostHangingUpEndsTheRun) {
  Start();
  ExpectAnswering();
  helper_.CloseInput();
  EXPECT_EQ(RemainingLines(), (std::vector<std::string>{"done"}));
  ExpectNormalEnd();
}

// Signals sent by another process end the run normally, the fault signals
// included (they are not faults of the helper's own).
TEST_F(ProcessTest, SentSignalEndsTheRunWithDone) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGPIPE, SIGSEGV, SIGFPE, SIGILL, SIGABRT}) {
    HelperProcess helper;
    ASSERT_TRUE(helper.Start(MOVIE_HELPER_BINARY));
    ASSERT_TRUE(helper.Send("vers"));
    ASSERT_EQ(helper.ReadLine(kReplyTimeout), std::optional<std::string>("version 1.1")) << signal;
    ASSERT_TRUE(helper.Kill(signal));
    EXPECT_EQ(helper.ReadLine(kReplyTimeout), std::optional<std::string>("done")) << signal;
    EXPECT_EQ(helper.Wait(kExitTimeout), std::optional<int>(0)) << signal;
  }
}

// A write past the file size limit raises SIGXFSZ; it must not end the helper.
TEST_F(ProcessTest, FileSizeSignalIsNoEnd) {
  Start();
  ExpectAnswering();
  ASSERT_TRUE(helper_.Kill(SIGXFSZ));
  ExpectAnswering();
  EXPECT_TRUE(helper_.running());
}

// Reads lines from a raw descriptor (for helpers not started through
// HelperProcess); nothing when the output ends or no line comes in time.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> Next() {
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// In a forked child: makes `in` and `out` standard input and output, runs the
// helper with `args`.
[[noreturn]] void ExecHelper(int in, int out, const char* arg) {
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  execl(MOVIE_HELPER_BINARY, MOVIE_HELPER_BINARY, arg, static_cast<char*>(nullptr));
  _exit(127);
}

TEST(ProcessStartTest, InputHungUpBeforeStartGivesOnlyDone) {
  Pipe input, output;
  input.CloseWrite();  // the host is gone before the first turn
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ExecHelper(input.fds[0], output.fds[1], "vers");
  output.CloseWrite();
  LineReader reader(output.fds[0]);
  EXPECT_EQ(reader.Next(), std::optional<std::string>("done"));
  EXPECT_EQ(reader.Next(), std::nullopt);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The helper's parent exits while the host side keeps its input open: the
// helper must notice and end with "done" and status 0.
//
// Reaped at once, the parent's id stops existing. Left a zombie while the
// test process adopts the orphaned helper (as a child subreaper), the id still
// exists and the helper's new parent is not init: only the watch on the exit
// of the parent recorded at start can tell.
TEST(ProcessStartTest, ParentExitingEndsTheRun) {
  for (const bool zombieParent : {false, true}) {
    SCOPED_TRACE(zombieParent ? "parent left a zombie, helper adopted" : "parent reaped at once");
    if (zombieParent) {
      ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    Pipe input, output, release, helperPid;
    const pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
      const pid_t helper = fork();
      if (helper == 0) ExecHelper(input.fds[0], output.fds[1], "vers");
      if (write(helperPid.fds[1], &helper, sizeof helper) != sizeof helper) _exit(1);
      close(release.fds[1]);  // so that the test closing its end is seen here
      char byte;
      while (read(release.fds[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    input.CloseRead();
    output.CloseWrite();
    release.CloseRead();
    helperPid.CloseWrite();
    pid_t helper = -1;
    ASSERT_EQ(read(helperPid.fds[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));

    LineReader reader(output.fds[0]);
    // The first answer shows the helper has recorded its parent.
    EXPECT_EQ(reader.Next(), std::optional<std::string>("version 1.1"));
    release.CloseWrite();
    int status = 0;
    if (!zombieParent) {
      ASSERT_EQ(waitpid(middle, &status, 0), middle);
    }

    const std::optional<std::string> last = reader.Next();
    EXPECT_EQ(last, std::optional<std::string>("done"));
    EXPECT_EQ(reader.Next(), std::nullopt);  // its output ends: the helper is gone
    if (last != "done") kill(helper, SIGKILL);
    if (zombieParent) {
      ASSERT_EQ(waitpid(helper, &status, 0), helper);  // adopted: ours to reap
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      ASSERT_EQ(waitpid(middle, &status, 0), middle);
      prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
  }
}

}  // namespace
}  // namespace mh
