// Bytes a host could write, read by the token reader and run by the executor
// over the real sequence with no movie open, turn by turn as the main loop
// runs them: the input comes in pieces, the next one whenever the loop would
// pause for input, and a queue stuck past the stall limit is discarded with
// "fail fail".
//
// The first byte of an input sets the piece length (1 to 64 bytes) and, in its
// top bit, whether a piece arrives while the reader waits inside a token (as
// after a pipe split a write) or only at the next turn. The rest is the stream.
//
// Checked beyond what the sanitizers catch: every queued token is 1 to 4095
// bytes and holds no double quote; every reply line begins with a reply word
// and holds printable ASCII only, so no reply is ever out of step.
//
// Paths never reach the file system: the token after any word that takes a
// path is replaced, before the executor sees it, by one inside a folder that
// does not exist.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "channel/CommandQueue.h"
#include "channel/Executor.h"
#include "channel/TokenReader.h"
#include "commands/Commands.h"
#include "commands/Context.h"
#include "sequence/QtSequence.h"

namespace {

using mh::ByteSource;

// Hands out the stream a piece at a time: Dry at the end of each piece, so the
// next one waits for the next read (a turn), or for Await when told so.
class PieceSource final : public ByteSource {
 public:
  PieceSource(std::string_view bytes, size_t piece, bool arrivesWhileWaiting)
      : bytes_(bytes), piece_(piece), late_(arrivesWhileWaiting) {}
  Result Next(uint8_t* out) override {
    if (pos_ >= bytes_.size() || pos_ >= open_) return Result::Dry;
    *out = static_cast<uint8_t>(bytes_[pos_++]);
    return Result::Byte;
  }
  bool Await(int) override {
    if (!late_ || pos_ >= bytes_.size()) return false;
    Open();
    return true;
  }
  bool Drained() const { return pos_ >= bytes_.size(); }
  // The next piece arrives; false when there is none left.
  bool Open() {
    if (open_ >= bytes_.size()) return false;
    open_ = std::max(open_, pos_) + piece_;
    return true;
  }

 private:
  std::string_view bytes_;
  size_t piece_;
  bool late_;
  size_t pos_ = 0;
  size_t open_ = 0;
};

class DrySource final : public ByteSource {
 public:
  Result Next(uint8_t*) override { return Result::Dry; }
};

// A folder of our own, made once and removed at exit; nothing is ever made in it.
struct ScratchFolder {
  ScratchFolder() : path((std::filesystem::temp_directory_path() / "mh-fuzz-XXXXXX").string()) {
    if (!::mkdtemp(path.data())) std::abort();
  }
  ~ScratchFolder() { ::rmdir(path.c_str()); }
  std::string path;
};

const std::string& MissingPath() {
  static const ScratchFolder folder;
  static const std::string path = folder.path + "/missing/movie.mov";
  return path;
}

bool TakesPath(const std::string& word) { return word == "ofrd" || word == "ofwr" || word == "cpst"; }

// Checks the tokens the last read queued (those from `fresh` on) and disarms
// paths among them. `pathNext` carries over from one read to the next.
void CheckAndDisarm(mh::CommandQueue& queue, size_t fresh, bool* pathNext) {
  if (fresh == queue.Size()) return;
  mh::CommandQueue checked;
  for (size_t k = 0; !queue.Empty(); ++k) {
    std::string token = queue.PopFront();
    if (k < fresh) {
      checked.Push(std::move(token));
      continue;
    }
    if (token.empty() || token.size() > mh::kMaxTokenBytes || token.find('"') != std::string::npos)
      __builtin_trap();
    const bool takesPath = TakesPath(token);
    checked.Push(*pathNext ? MissingPath() : std::move(token));
    *pathNext = takesPath;
  }
  queue = std::move(checked);
}

constexpr std::string_view kReplyWords[] = {
    "ofrd ", "rdfr ", "ofwr ", "gpix ", "wrfr ", "cpst ", "gtcl ", "meta ", "lace ",
    "gtfd ", "gtad ", "audn ", "vidn ", "version ", "info ", "Commands available: ",
    "Exiting...", "fail fail",
    // Words added since 1.1.
    "gtwd ", "gtpd ", "sttc ", "gttc ", "colx ", "mdcv ", "clli ",
};

void CheckReplies(std::string_view out) {
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    if (end == std::string_view::npos) __builtin_trap();  // every reply ends its line
    const std::string_view line = out.substr(start, end - start);
    bool known = false;
    for (std::string_view word : kReplyWords) known = known || line.substr(0, word.size()) == word;
    if (!known) __builtin_trap();
    for (char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) __builtin_trap();
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + (data[0] & 0x3F);
  const bool arrivesWhileWaiting = (data[0] & 0x80) != 0;
  PieceSource input(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece,
                    arrivesWhileWaiting);

  char* buffer = nullptr;
  size_t length = 0;
  std::FILE* output = ::open_memstream(&buffer, &length);
  if (!output) return 0;
  {
    mh::QtSequence sequence;
    mh::CommandContext context(sequence, output);
    mh::CommandQueue queue;
    DrySource dry;
    mh::stallCount = 0;
    int32_t idleTurns = 1;
    bool pathNext = false;
    input.Open();
    // Every turn takes a piece, runs a command or ends in the stall limit's
    // discard, so the run is bounded.
    for (;;) {
      bool activity = false;
      const size_t fresh = queue.Size();
      mh::ReadTokens(input, queue, &activity);
      CheckAndDisarm(queue, fresh, &pathNext);
      const size_t queued = queue.Size();
      if (!mh::ExecuteCommand(queue, context, dry, &activity)) break;
      // The main loop pauses, and so lets more input arrive, only with nothing
      // queued or with a command waiting for its arguments. A turn that runs
      // nothing and does not pause repeats at once up to the stall limit; so
      // does one waiting for input that will never come.
      const bool pauses = queue.Empty() || mh::AwaitingArguments(queue);
      if (!queue.Empty() && queue.Size() == queued && (!pauses || input.Drained()))
        mh::stallCount = std::max(mh::stallCount, mh::kStallLimit + 1);
      if (mh::stallCount > mh::kStallLimit) {
        queue.Clear();
        mh::stallCount = 0;
        mh::Reply(context, "fail fail");
      }
      idleTurns = activity ? 0 : idleTurns + 1;
      mh::RunReadAhead(context, idleTurns, queue.Empty());
      if (queue.Empty() && input.Drained()) break;
      if (queue.Empty() || mh::AwaitingArguments(queue)) input.Open();
    }
  }
  std::fclose(output);
  CheckReplies(std::string_view(buffer, length));
  std::free(buffer);
  return 0;
}
