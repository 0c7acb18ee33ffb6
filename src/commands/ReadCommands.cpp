// Commands that open a movie for reading and hand its frames to the host as
// shared surfaces, and the idle read-ahead that decodes the next frame before
// the host asks for it.

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cache/FrameCache.h"
#include "commands/Commands.h"
#include "commands/Publish.h"
#include "commands/ReplyFormat.h"
#include "image/Image.h"
#include "platform/media/StatusText.h"
#include "protocol/Conversions.h"
#include "sequence/QtSequence.h"

namespace mh {

namespace {

void ReplyReadFailed(CommandContext& context, int32_t n) {
  Reply(context, "rdfr fail " + std::to_string(n));
}

}  // namespace

bool CmdOfrd(CommandContext& context, const std::vector<std::string>& tokens) {
  QtSequence& s = context.sequence;
  if (!s.Open(tokens[1], false)) {
    Reply(context, "ofrd fail");
    return true;
  }
  Reply(context, "ofrd good " + std::to_string(s.width) + " " + std::to_string(s.height) + " " +
                     FormatRate(s.GetFrameRate()) + " " + std::to_string(s.firstFrame) + " " +
                     std::to_string(s.frameCount) + " " + (s.hasVideo ? "HasVideo" : "NoVideo") +
                     " " + (s.hasAudio ? "HasAudio" : "NoAudio") + " " + FormatCode(s.codecType) +
                     " " + std::to_string(s.colorMatrix) + " " + std::to_string(s.significantBits));
  return true;
}

// Serves frame n from the cache by copying it into a surface, or else decodes it straight into
// one. Each failure replies with n and returns early, so neither the publisher's window nor
// lastFrameRead moves on.
bool CmdRdfr(CommandContext& context, const std::vector<std::string>& tokens) {
  QtSequence& s = context.sequence;
  const int32_t n = ToInt(tokens[1]);
  if (n < s.firstFrame || n >= s.frameCount) {
    ReplyReadFailed(context, n);
    return true;
  }
  std::optional<uint32_t> id;
  if (const Image* cached = s.frameCache->Find(n)) {
    id = context.publisher.PublishImage(*cached, s.decodedPixelFormat);
  } else {
    // The direct read decodes into a fresh shared surface, which is published
    // as it is: the frame crosses to the host without a copy.
    s.currentImage.Release();
    if (!s.DecodeFrameToSurface(n, &s.currentImage)) {
      // Goes to standard error because the reply output carries protocol lines only.
      if (s.lastDecodeStatus < 0)
        std::cerr << "Error code: " << s.lastDecodeStatus << ": " << media::StatusText(s.lastDecodeStatus)
                  << "\n";
      ReplyReadFailed(context, n);
      return true;
    }
    id = context.publisher.PublishDecodedBuffer(s.currentImage);
  }
  if (!id) {
    ReplyReadFailed(context, n);
    return true;
  }
  Reply(context, "rdfr good " + std::to_string(n) + " " + std::to_string(*id));
  // Comes after the reply, since it counts that reply towards the release of earlier surfaces.
  context.publisher.OnFrameDelivered();
  context.readAhead.lastFrameRead = n;
  return true;
}

// Raises the cache capacity to `depth` when it is lower and never reduces it: rdex 6 followed by
// rdex 0 stops the read-ahead but leaves the capacity at 6 or more.
bool CmdRdex(CommandContext& context, const std::vector<std::string>& tokens) {
  const int32_t depth = ToInt(tokens[1]);
  context.readAhead.readAheadDepth = depth;
  FrameCache& cache = *context.sequence.frameCache;
  if (cache.capacity() < depth) cache.SetCapacity(depth);
  return true;
}

bool CmdPrvw(CommandContext& context, const std::vector<std::string>& tokens) {
  const bool on = ToInt(tokens[1]) != 0;
  QtSequence& s = context.sequence;
  // Asking for the mode already set keeps the cached frames.
  if (s.previewMode == on) return true;
  // Frames already cached are in the other format.
  s.frameCache->Clear();
  s.SetPreviewMode(on);
  return true;
}

// Sends no reply. The host mappings belong to the publisher, not to the sequence, so they are let
// go separately.
bool CmdClof(CommandContext& context, const std::vector<std::string>&) {
  context.sequence.Close();
  context.publisher.ForgetHostSurfaces();
  return true;
}

// Makes one attempt per position. With lastFrameRead and the mark both 5, frame 6 is tried and the
// mark becomes 6; later turns return because 6 > 5, until rdfr 6 makes the two equal again.
void RunReadAhead(CommandContext& context, int32_t idleTurns, bool queueEmpty) {
  ReadAheadState& r = context.readAhead;
  QtSequence& s = context.sequence;
  if (idleTurns < 2 || !queueEmpty || r.readAheadDepth == 0 || r.readAheadMark > r.lastFrameRead ||
      r.lastFrameRead >= s.firstFrame + s.frameCount - 1)
    return;
  const int32_t next = r.lastFrameRead + 1;
  if (!s.frameCache->Find(next)) {
    std::unique_ptr<Image> image;
    if (s.ReadFrame(next, &image)) s.frameCache->Store(next, std::move(image));
  }
  // Set even when the decode failed or the frame was already cached, so that idle turns do not
  // repeat the attempt.
  r.readAheadMark = r.lastFrameRead + 1;
}

}  // namespace mh
