// FFmpeg's messages reach standard error within bounds: errors only, a message
// that comes again written at its 2nd, 4th, 8th ... time with its count, a
// few lines a command. Each test uses messages of its own: what was counted
// stays counted for the whole process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/media/FFmpegCompat.h"
#include "platform/media/FFmpegLog.h"

namespace mh::media {
namespace {

// Captures what is written to standard error while it lives.
class CapturedStandardError {
 public:
  CapturedStandardError() {
    saved_ = dup(STDERR_FILENO);
    EXPECT_EQ(pipe2(pipe_, O_NONBLOCK | O_CLOEXEC), 0);
    fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
    dup2(pipe_[1], STDERR_FILENO);
  }
  ~CapturedStandardError() { Restore(); }
  std::vector<std::string> Lines() {
    Restore();
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(pipe_[0], chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(pipe_[1]);
    saved_ = -1;
  }
  int saved_ = -1;
  int pipe_[2] = {-1, -1};
};

TEST(FFmpegLog, OnlyErrorsAreWritten) {
  CapturedStandardError captured;
  ResetLogBudget();
  av_log(nullptr, AV_LOG_WARNING, "log test: a warning\n");
  av_log(nullptr, AV_LOG_INFO, "log test: some information\n");
  av_log(nullptr, AV_LOG_ERROR, "log test: an error\n");
  av_log(nullptr, AV_LOG_FATAL, "log test: a fatal error\n");
  EXPECT_EQ(captured.Lines(),
            (std::vector<std::string>{"log test: an error", "log test: a fatal error"}));
}

TEST(FFmpegLog, AMessageThatComesAgainIsWrittenAtItsPowersOfTwo) {
  CapturedStandardError captured;
  std::vector<std::string> want;
  for (int i = 1; i <= 300; ++i) {
    ResetLogBudget();  // a command each: only the counting holds them back
    av_log(nullptr, AV_LOG_ERROR, "log test: block %d damaged\n", i);
    if ((i & (i - 1)) == 0)
      want.push_back("log test: block " + std::to_string(i) + " damaged" +
                     (i > 1 ? " (" + std::to_string(i) + " times)" : ""));
  }
  EXPECT_EQ(captured.Lines(), want);
}

TEST(FFmpegLog, ACommandWritesAFewLinesAndSaysWhenItLeavesSomeOut) {
  CapturedStandardError captured;
  ResetLogBudget();
  // Twenty different messages in one command (formatted elsewhere, so their
  // texts tell them apart).
  const char* kinds[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j",
                         "k", "l", "m", "n", "o", "p", "q", "r", "s", "t"};
  for (const char* k : kinds)
    av_log(nullptr, AV_LOG_ERROR, "%s", (std::string("log test: first command, ") + k + "\n").c_str());
  // The next command has lines of its own again.
  ResetLogBudget();
  av_log(nullptr, AV_LOG_ERROR, "log test: second command\n");
  const std::vector<std::string> lines = captured.Lines();
  ASSERT_EQ(lines.size(), size_t(kLogLinesPerCommand) + 2);
  for (int i = 0; i < kLogLinesPerCommand; ++i)
    EXPECT_EQ(lines[size_t(i)], std::string("log test: first command, ") + kinds[i]);
  EXPECT_EQ(lines[size_t(kLogLinesPerCommand)],
            "movie-helper: further FFmpeg messages of this command left out");
  EXPECT_EQ(lines.back(), "log test: second command");
}

TEST(FFmpegLog, BytesFromAFileAreMadePrintableAndLongLinesCut) {
  CapturedStandardError captured;
  ResetLogBudget();
  av_log(nullptr, AV_LOG_ERROR, "log test: tag '%s'\n", "a\x01\x1b[2Jb\x7f");
  const std::string longName(1000, 'x');
  av_log(nullptr, AV_LOG_ERROR, "log test: name %s\n", longName.c_str());
  const std::vector<std::string> lines = captured.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "log test: tag 'a??[2Jb?'");
  EXPECT_EQ(lines[1].size(), size_t(kLogLineBytes) - 1);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 3), "...");
}

}  // namespace
}  // namespace mh::media
