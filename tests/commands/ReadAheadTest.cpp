// The read-ahead through the read commands, on a real movie: whatever depth a
// host asks for, the frames it keeps stay within the cache's byte budget.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cache/FrameCache.h"
#include "commands/Commands.h"
#include "commands/Context.h"
#include "media/MediaTestSupport.h"
#include "sequence/QtSequence.h"

namespace mh {
namespace {

class ReadAheadTest : public ::testing::Test {
 protected:
  ReadAheadTest() {
    output_ = open_memstream(&buffer_, &size_);
    context_ = std::make_unique<CommandContext>(*sequence_, output_);
  }
  ~ReadAheadTest() override {
    context_.reset();
    sequence_.reset();
    std::fclose(output_);
    std::free(buffer_);
  }
  void Run(CommandHandler handler, std::vector<std::string> tokens) { handler(*context_, tokens); }
  // The reply lines so far, one string each.
  std::vector<std::string> Lines() {
    std::fflush(output_);
    std::vector<std::string> lines;
    std::string text(buffer_, size_);
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    return lines;
  }

  media::test::TempDir dir_;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* output_ = nullptr;
  std::unique_ptr<QtSequence> sequence_ = std::make_unique<QtSequence>();
  std::unique_ptr<CommandContext> context_;
};

TEST_F(ReadAheadTest, AnyDepthStaysWithinTheByteBudget) {
  const std::string movie = dir_.File("m.mov");
  ASSERT_TRUE(media::test::Ffmpeg(
      "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 12 -c:v mpeg4", movie));
  Run(CmdOfrd, {"ofrd", movie});
  ASSERT_EQ(Lines().size(), 1u);
  ASSERT_EQ(Lines()[0].substr(0, 9), "ofrd good");
  FrameCache& cache = *sequence_->frameCache;

  Run(CmdRdex, {"rdex", "1000000"});
  EXPECT_EQ(cache.capacity(), 1000000);
  // One frame read ahead tells what a frame holds; then room for two and a half.
  Run(CmdRdfr, {"rdfr", "0"});
  RunReadAhead(*context_, 2, true);
  ASSERT_EQ(cache.count(), 1);
  const int64_t frame = cache.bytes();
  cache.SetByteBudget(2 * frame + frame / 2);

  for (int32_t n = 1; n < 12; ++n) {
    Run(CmdRdfr, {"rdfr", std::to_string(n)});
    RunReadAhead(*context_, 2, true);
    EXPECT_LE(cache.bytes(), cache.byteBudget()) << n;
    EXPECT_LE(cache.count(), 2) << n;
  }
  // Every frame was still delivered, the cached ones included.
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 13u);
  for (int32_t n = 0; n < 12; ++n)
    EXPECT_EQ(lines[1 + n].substr(0, 10 + std::to_string(n).size()), "rdfr good " + std::to_string(n));
}

}  // namespace
}  // namespace mh
