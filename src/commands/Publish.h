#pragma once
// Moving frames between this process and the host as shared surfaces.
//
// The command layer owns one SurfacePublisher for the whole run. It holds every
// surface it named in a frame reply inside a SurfaceWindow: a surface stays
// findable at least until the host's next frame read has been answered, then
// older ones are released, and all are removed when the publisher is destroyed.
// The read command calls OnFrameDelivered() right after each "rdfr good" reply.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/surface/PixelBuffer.h"
#include "platform/surface/SurfaceWindow.h"

namespace mh {

class Image;

class SurfacePublisher {
 public:
  explicit SurfacePublisher(size_t keepDeliveries = SurfaceWindow::kDefaultKeepDeliveries);
  SurfacePublisher(const SurfacePublisher&) = delete;
  SurfacePublisher& operator=(const SurfacePublisher&) = delete;

  // A new surface holding a copy of the image's block: bytes per row = its
  // stride (padding bytes copied too), `height` rows, format `pixelFormat`. For
  // 'b32a', 'b48r' and 'b64a' the two bytes of every 16-bit word are swapped
  // in the copy, since images hold those samples in host order and surfaces
  // big-endian. Nothing when the image is empty or the surface cannot be made.
  std::optional<uint32_t> PublishImage(const Image& image, uint32_t pixelFormat);

  // The id of the surface the buffer's pixels already live in (no copy); for a
  // buffer in private memory, a new surface with a byte-for-byte copy of its
  // rows. Nothing when a needed copy cannot be made.
  std::optional<uint32_t> PublishDecodedBuffer(const PixelBuffer& buffer);

  // A buffer over the host's surface `id`, mapped read-only, for the encoder;
  // the surface reference is dropped when the buffer is released. An empty
  // buffer when no valid surface has that id (nothing to release then).
  PixelBuffer AdoptHostSurface(uint32_t id) const;

  // A frame reply naming the surfaces published since the last call was sent.
  void OnFrameDelivered() { window_.OnFrameDelivered(); }
  // Surfaces currently held (and findable by the host).
  size_t heldCount() const { return window_.size(); }

 private:
  SurfaceWindow window_;
};

}  // namespace mh
