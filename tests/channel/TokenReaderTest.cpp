/*
 * Checks how ReadTokens cuts a byte stream into tokens and appends them to a CommandQueue. Blank,
 * newline and zero byte separate tokens, quotes keep blanks and newlines inside one, and a token
 * holds at most 4095 bytes. A scripted source first pins down the framing and the waiting for a
 * split token; pipes and /dev/null then show when the descriptor-based source reports bytes,
 * nothing ready, or the end of the input. The outcome tells the caller whether to go on (Drained)
 * or finish (Stop).
 */
#include "channel/TokenReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/FakeByteSource.h"

namespace mh {
namespace {

using FakeSource = testing::FakeByteSource;

// Empties the queue from the front, so the result is in arrival order and a second call gives just
// what was queued since.
std::vector<std::string> Drain(CommandQueue& queue) {
  std::vector<std::string> out;
  while (!queue.Empty()) out.push_back(queue.PopFront());
  return out;
}

using Tokens = std::vector<std::string>;

TEST(TokenReaderTest, FramesBytesIntoTokens) {
  struct Case {
    const char* name;
    std::string bytes;
    Tokens expected;
  };
  // 5000 bytes are 905 more than a token can hold: the first 4095 become the token and the other
  // 905 are dropped.
  const std::string longRun(5000, 'x');
  const std::string cut(4095, 'x');
  // Rows with a zero byte pass the length to std::string, since a plain literal would end at that
  // byte; the length must be kept in step with the text. In the over-long rows the dropped rest
  // runs to where the token would have ended. Inside quotes that is the closing quote, so a quit
  // in the rest of a file name is not taken for a command.
  const Case cases[] = {
      {"word and newline", "vers\n", {"vers"}},
      {"quoted path", "ofrd \"/tmp/my movie.mov\"\n", {"ofrd", "/tmp/my movie.mov"}},
      {"carriage return is a token byte", "vers\r\n", {"vers\r"}},
      {"tab is a token byte", "a\tb\n", {"a\tb"}},
      {"runs of separators give no empty tokens", "  \n\nvers  \n \n", {"vers"}},
      {"two commands on one line", "vers info\n", {"vers", "info"}},
      {"empty quoted stretch gives no token", "\"\"\n", {}},
      {"quote opens inside a word", "ab\"cd ef\" g\n", {"abcd ef", "g"}},
      {"closing quote ends the token at once", "\"ab\"cd\n", {"ab", "cd"}},
      {"newline inside quotes", "\"a\nb\"\n", {"a\nb"}},
      {"zero byte ends a token and is lost", std::string("ab\0cd\n", 6), {"ab", "cd"}},
      {"zero byte keeps a quoted stretch open", std::string("\"a\0b c\"\n", 8), {"a", "b c"}},
      {"no final separator: partial token dropped", "vers", {}},
      {"complete tokens kept before a partial one", "rdfr 12 wr", {"rdfr", "12"}},
      {"unclosed quote drops its stretch", "vers \"a b\n", {"vers"}},
      {"over-long token is cut, its rest dropped", longRun + " vers\n", {cut, "vers"}},
      {"rest of a quoted name is no command",
       "ofrd \"" + std::string(4095, 'x') + "Xquit\" vers\n",
       {"ofrd", cut, "vers"}},
      {"blanks in the quoted rest are dropped too",
       "\"" + longRun + " quit\nquit\"vers\n",
       {cut, "vers"}},
      {"a quote opened in the rest keeps it going",
       longRun + "\"a quit\" vers\n",
       {cut, "vers"}},
      {"zero bytes in the rest are dropped",
       "\"" + longRun + std::string("\0quit\" vers\n", 12),
       {cut, "vers"}},
      {"exactly the longest token", std::string(4095, 'y') + " z\n", {std::string(4095, 'y'), "z"}},
      {"longest quoted token", "\"" + std::string(4095, 'y') + "\"z\n", {std::string(4095, 'y'), "z"}},
  };
  for (const Case& c : cases) {
    FakeSource source(c.bytes);
    CommandQueue queue;
    bool activity = false;
    EXPECT_EQ(ReadTokens(source, queue, &activity), ReadOutcome::Drained) << c.name;
    // Activity means that a token was completed, not that bytes were read: a lone vers without a
    // separator leaves the flag false.
    EXPECT_EQ(activity, !c.expected.empty()) << c.name;
    EXPECT_EQ(Drain(queue), c.expected) << c.name;
  }
}

// With no late chunk to wait for, the fake source makes each call give up its open token. So ve is
// lost and rs stands alone, and the blank in the last chunk separates b from c because the open
// quote was forgotten.
TEST(TokenReaderTest, StateDoesNotCarryAcrossCalls) {
  FakeSource source("ve");
  CommandQueue queue;
  bool activity = false;
  ReadTokens(source, queue, &activity);
  source.Append("rs\n");  // the tail of a token whose head was dropped
  ReadTokens(source, queue, &activity);
  source.Append("\"a ");  // an unclosed quote: closed again in the next call
  ReadTokens(source, queue, &activity);
  source.Append("b c\n");
  ReadTokens(source, queue, &activity);
  EXPECT_EQ(Drain(queue), (Tokens{"rs", "b", "c"}));
}

// A pipe may split a write anywhere: a token open when the input runs dry
// waits for its rest; between tokens the reader does not wait.
TEST(TokenReaderTest, AnOpenTokenWaitsForItsRest) {
  struct Case {
    const char* name;
    std::string ready;
    std::vector<std::string> late;
    Tokens expected;
    // Chunks the reader never asked for. It is 1 where the input ran dry between two tokens, which
    // shows that Await was not called.
    size_t lateLeft;
  };
  const std::string cut(4095, 'x');
  const Case cases[] = {
      {"word split", "rd", {"fr 7\n"}, {"rdfr", "7"}, 0},
      {"split in three", "st", {"md 1", " 2\n"}, {"stmd", "1", "2"}, 0},
      {"quoted stretch split", "ofrd \"my ", {"movie.mov\" vers\n"}, {"ofrd", "my movie.mov", "vers"}, 0},
      {"split right after the opening quote", "\"", {"a b\"\n"}, {"a b"}, 0},
      {"rest of a cut token still dropped", std::string(5000, 'x'), {"yyy quit\n"}, {cut, "quit"}, 0},
      {"no wait between tokens", "vers\n", {"info\n"}, {"vers"}, 1},
      {"rest that never comes", "rd", {}, {}, 0},
  };
  for (const Case& c : cases) {
    FakeSource source(c.ready);
    // A late chunk becomes readable through Await alone, so a reader that gave up at the first dry
    // input would miss it.
    for (const std::string& chunk : c.late) source.ArriveWhenAwaited(chunk);
    CommandQueue queue;
    bool activity = false;
    EXPECT_EQ(ReadTokens(source, queue, &activity), ReadOutcome::Drained) << c.name;
    EXPECT_EQ(Drain(queue), c.expected) << c.name;
    EXPECT_EQ(source.lateChunksLeft(), c.lateLeft) << c.name;
  }
}

TEST(TokenReaderTest, ArgumentsOnSeparateWritesJoinTheQueue) {
  FakeSource source("rdfr\n");
  CommandQueue queue;
  bool activity = false;
  ReadTokens(source, queue, &activity);
  source.Append("12\n");
  ReadTokens(source, queue, &activity);
  EXPECT_EQ(Drain(queue), (Tokens{"rdfr", "12"}));
}

// The partial qu is dropped, but Stop does not undo vers, which was complete before the end
// showed. Tokens from earlier calls stay in front.
TEST(TokenReaderTest, StopKeepsTokensAlreadyQueued) {
  FakeSource source("vers\nqu", ByteSource::Result::Stop);
  CommandQueue queue;
  queue.Push("arg");
  bool activity = false;
  EXPECT_EQ(ReadTokens(source, queue, &activity), ReadOutcome::Stop);
  EXPECT_EQ(Drain(queue), (Tokens{"arg", "vers"}));
}

// Gives each test a real pipe: fds_[0] is the end the source reads and fds_[1] the one the test
// writes. A value of -1 marks an end that is not open.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  // A failed ASSERT here leaves this helper, not the test that called it, so the test's own checks
  // still run.
  void Write(const std::string& bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter() {
    close(fds_[1]);
    // Marked closed so that TearDown does not close the number again, by which time it could
    // belong to another file.
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

// The writer is still open, so an empty pipe must give Drained at once; a blocking read would hang
// here.
TEST_F(PipeTest, ReadsWhatIsReadyWithoutWaiting) {
  FdByteSource source(fds_[0]);
  CommandQueue queue;
  bool activity = false;
  EXPECT_EQ(ReadTokens(source, queue, &activity), ReadOutcome::Drained);
  EXPECT_FALSE(activity);
  Write("vers \"a b\"\n");
  EXPECT_EQ(ReadTokens(source, queue, &activity), ReadOutcome::Drained);
  EXPECT_TRUE(activity);
  EXPECT_EQ(Drain(queue), (Tokens{"vers", "a b"}));
}

TEST_F(PipeTest, AwaitEndsWhenTheInputHasSomethingToSay) {
  FdByteSource source(fds_[0]);
  // The small limit keeps the expected time-outs short. The large one is an upper bound that is
  // not used up when the input is ready, so it costs nothing in a passing run.
  EXPECT_FALSE(source.Await(1));
  Write("x");
  EXPECT_TRUE(source.Await(10000));
  uint8_t byte = 0;
  ASSERT_EQ(source.Next(&byte), ByteSource::Result::Byte);
  EXPECT_FALSE(source.Await(1));
  CloseWriter();
  EXPECT_TRUE(source.Await(10000));  // so that Next reports the hang-up at once
  EXPECT_EQ(source.Next(&byte), ByteSource::Result::Stop);
}

TEST_F(PipeTest, HangUpStops) {
  FdByteSource source(fds_[0]);
  CommandQueue queue;
  bool activity = false;
  CloseWriter();
  EXPECT_EQ(ReadTokens(source, queue, &activity), ReadOutcome::Stop);
}

// Unlike the fake source, which hands out its bytes before Stop, a pipe whose writer is gone stops
// before they are read. A sender that writes a command and closes at once therefore does not get
// it run.
TEST_F(PipeTest, HangUpStopsEvenWithBytesBuffered) {
  Write("vers\n");
  CloseWriter();
  FdByteSource source(fds_[0]);
  CommandQueue queue;
  bool activity = false;
  EXPECT_EQ(ReadTokens(source, queue, &activity), ReadOutcome::Stop);
  EXPECT_TRUE(queue.Empty());
}

TEST(FdByteSourceTest, EndOfInputStops) {
  // A read from /dev/null gives end of file at once, without any writer hanging up. This must
  // count as Stop; as Drained it would keep the caller polling for ever.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdByteSource source(fd);
  CommandQueue queue;
  bool activity = false;
  EXPECT_EQ(ReadTokens(source, queue, &activity), ReadOutcome::Stop);
  close(fd);
}

}  // namespace
}  // namespace mh
