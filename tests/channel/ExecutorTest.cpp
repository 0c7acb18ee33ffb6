/*
 * Checks ExecuteCommand one turn at a time: bytes appended to a fake input become queued tokens,
 * at most one command runs from the front of the queue, and its reply lands in a memory stream.
 * The fixture keeps the queue, the context and the activity flag across turns, so a test can
 * follow a command through several calls. stallCount lives outside the fixture, so a value left by
 * one test or loop pass would reach the next unless it is set back to zero.
 */
#include "channel/Executor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "channel/FakeByteSource.h"
#include "commands/Context.h"
#include "sequence/QtSequence.h"

namespace mh {
namespace {

// One executor over a fake input, with the replies collected in memory.
class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() {
    // open_memstream keeps both addresses and updates the two variables when the stream is flushed
    // or closed, so they must live as long as the stream. It is opened first because the context
    // is built on it.
    output_ = open_memstream(&buffer_, &size_);
    context_ = std::make_unique<CommandContext>(sequence_, output_);
    stallCount = 0;
  }
  ~ExecutorTest() override {
    // The context goes first because it was given output_. fclose may still flush into the buffer,
    // so the buffer, which open_memstream leaves to the caller, is freed last.
    context_.reset();
    std::fclose(output_);
    std::free(buffer_);
  }

  bool Turn(const std::string& bytes = {}) {
    input_.Append(bytes);
    return ExecuteCommand(queue_, *context_, input_, &activity_);
  }
  // Gives the whole text written since the test began, not just the last turn's. Without the
  // flush, buffer_ and size_ could be stale.
  std::string Output() {
    std::fflush(output_);
    return std::string(buffer_, size_);
  }
  std::vector<std::string> Queued() const {
    std::vector<std::string> out;
    for (size_t k = 0; k < queue_.Size(); ++k) out.push_back(queue_.At(k));
    return out;
  }

  QtSequence sequence_;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* output_ = nullptr;
  std::unique_ptr<CommandContext> context_;
  testing::FakeByteSource input_;
  CommandQueue queue_;
  bool activity_ = false;
};

TEST_F(ExecutorTest, NothingQueuedIsNoActivity) {
  EXPECT_TRUE(Turn());
  EXPECT_FALSE(activity_);
  EXPECT_EQ(stallCount, 0);
}

TEST_F(ExecutorTest, UnknownWordBlocksAndRaisesTheStallCount) {
  // The near misses show that a word must match exactly: upper case, a letter short, a letter
  // over, a trailing carriage return. The word stays at the front, so the good command behind it
  // never gets its turn and each call adds one to the count.
  for (const char* word : {"VERS", "ver", "verss", "vers\r"}) {
    queue_.Clear();
    stallCount = 0;
    queue_.Push(word);
    queue_.Push("vers");
    for (int turn = 1; turn <= 3; ++turn) {
      EXPECT_TRUE(Turn()) << word;
      EXPECT_TRUE(activity_) << word;
      EXPECT_EQ(stallCount, turn) << word;
    }
    EXPECT_EQ(Queued(), (std::vector<std::string>{word, "vers"})) << word;
  }
  EXPECT_EQ(Output(), "");
}

TEST_F(ExecutorTest, IncompleteCommandWaitsForItsArguments) {
  EXPECT_TRUE(Turn("wrfr 1\n"));
  EXPECT_TRUE(Turn());
  EXPECT_EQ(Queued(), (std::vector<std::string>{"wrfr", "1"}));
  EXPECT_EQ(Output(), "");
  EXPECT_TRUE(Turn("2\n"));
  EXPECT_TRUE(queue_.Empty());
  EXPECT_EQ(Output(), "wrfr fail\n");
  EXPECT_EQ(stallCount, 2);  // the two waiting turns stay counted
}

TEST(AwaitingArguments, OnlyAKnownCommandShortOfItsTokensWaits) {
  // stfd needs 3 + count tokens: its word, the count, the time scale and the times. With a count
  // of 2 that makes 5, so the row ending in 0 20 is complete and the one ending in 0 still waits.
  const struct {
    std::vector<std::string> queued;
    bool awaiting;
  } cases[] = {
      {{}, false},
      {{"vers"}, false},
      {{"rdfr"}, true},
      {{"rdfr", "7"}, false},
      {{"rdfr", "7", "vers"}, false},
      {{"frob"}, false},          // unknown: stalls out without waiting
      {{"RDFR"}, false},
      {{"stmd", "1", "2", "25"}, true},
      {{"stfd", "3"}, true},      // the count is known only with the time scale
      {{"stfd", "2", "600"}, true},
      {{"stfd", "2", "600", "0"}, true},
      {{"stfd", "2", "600", "0", "20"}, false},
      {{"stfd", "0", "600"}, false},
  };
  for (const auto& c : cases) {
    CommandQueue queue;
    std::string text;
    for (const std::string& token : c.queued) {
      queue.Push(token);
      text += token + " ";
    }
    EXPECT_EQ(AwaitingArguments(queue), c.awaiting) << text;
  }
}

TEST_F(ExecutorTest, StfdWaitsForTheFrameTimesItsCountAnnounces) {
  // A count of 3 calls for 3 + 3 = 6 tokens and five are here; 40 is the sixth. The version line
  // being the sole output shows that stfd itself writes no reply.
  EXPECT_TRUE(Turn("stfd\n3 600\n0 20\n"));
  EXPECT_EQ(queue_.Size(), 5u);
  EXPECT_TRUE(Turn("40 vers\n"));
  EXPECT_EQ(Queued(), (std::vector<std::string>{"vers"}));
  EXPECT_TRUE(Turn());
  EXPECT_EQ(Output(), "version 1.1\n");
}

TEST_F(ExecutorTest, StfdWithoutAPositiveCountTakesThreeTokens) {
  for (const char* count : {"0", "-4", "x"}) {
    queue_.Clear();
    for (const char* token : {"stfd", count, "600", "next"}) queue_.Push(token);
    EXPECT_TRUE(Turn());
    EXPECT_EQ(Queued(), (std::vector<std::string>{"next"})) << count;
  }
}

// Every command takes exactly its tokens from the front of the queue and leaves
// what follows.
TEST_F(ExecutorTest, EveryCommandConsumesExactlyItsTokens) {
  // tokens counts the word itself, so a row with 3 gets two zeros as arguments. For stfd the first
  // zero is the count, which keeps it at three tokens.
  const struct {
    const char* word;
    int tokens;
    bool endsRun;
  } commands[] = {
      {"ofrd", 2, false}, {"ofwr", 8, false}, {"sgbt", 2, false}, {"cols", 3, false},
      {"prvw", 2, false}, {"gpix", 2, false}, {"cpst", 4, false}, {"audn", 1, false},
      {"vidn", 1, false}, {"gtil", 1, false}, {"stil", 2, false}, {"clof", 1, false},
      {"gtmd", 1, false}, {"stmd", 5, false}, {"rdfr", 2, false}, {"rdex", 2, false},
      {"wrfr", 3, false}, {"gtcl", 1, false}, {"gtfd", 1, false}, {"stfd", 3, false},
      {"gtad", 1, false}, {"vers", 1, false}, {"help", 1, true},  {"info", 1, false},
      {"quit", 1, true},
  };
  for (const auto& c : commands) {
    queue_.Clear();
    stallCount = 0;
    queue_.Push(c.word);
    for (int i = 1; i < c.tokens; ++i) queue_.Push("0");
    // A command that takes too much would swallow the sentinel; one that takes too little would
    // leave a zero in front of it.
    queue_.Push("sentinel");
    EXPECT_EQ(Turn(), !c.endsRun) << c.word;
    EXPECT_EQ(Queued(), (std::vector<std::string>{"sentinel"})) << c.word;
    EXPECT_EQ(stallCount, c.endsRun ? 1 : 0) << c.word;
  }
}

TEST_F(ExecutorTest, RunsOneCommandPerCall) {
  EXPECT_TRUE(Turn("vers info\n"));
  EXPECT_EQ(Output(), "version 1.1\n");
  EXPECT_EQ(Queued(), (std::vector<std::string>{"info"}));
  EXPECT_TRUE(Turn());
  EXPECT_TRUE(activity_);
  EXPECT_TRUE(queue_.Empty());
  const std::string out = Output();
  // The 17 characters are 12 for the version line with its newline and 5 for the word info and a
  // blank, so the search below starts inside the banner.
  ASSERT_EQ(out.substr(0, 17), "version 1.1\ninfo ");
  EXPECT_EQ(out.find('\n', 17), out.size() - 1);  // the banner is one line
}

TEST_F(ExecutorTest, QuitEndsTheRunBeforeLaterCommands) {
  EXPECT_FALSE(Turn("quit vers\n"));
  EXPECT_EQ(Queued(), (std::vector<std::string>{"vers"}));
  EXPECT_EQ(Output(), "");
}

TEST_F(ExecutorTest, HelpListsTheCommandsAndEndsTheRun) {
  EXPECT_FALSE(Turn("help\n"));
  // The list is not the full set of words: sgbt, cols, prvw, gpix and rdex run in the table test
  // above but are not named here.
  EXPECT_EQ(Output(),
            "Commands available: ofrd ofwr rdfr wrfr cpst gtmd stmd gtcl gtfd stfd gtad audn vidn gtil "
            "stil clof vers help info quit\nExiting...\n");
}

TEST_F(ExecutorTest, HangUpEndsTheRunWithoutRunningQueuedCommands) {
  queue_.Push("vers");
  input_.HangUp();
  // The fake source hands out these bytes before it reports Stop, so a whole command is there to
  // be read, yet neither it nor the queued one runs or counts as a stall.
  EXPECT_FALSE(Turn("info\n"));
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(stallCount, 0);
}

}  // namespace
}  // namespace mh
