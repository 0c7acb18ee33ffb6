#pragma once
// Moving frames between this process and the host as shared surfaces.
//
// The command layer owns one SurfacePublisher for the whole run. Every surface
// it names in a frame reply comes from the run's SurfacePool and is held in a
// SurfaceWindow: it stays findable, its pixels as they are, until three more
// frame replies have been sent; then it goes back to the pool, which writes a
// later frame into it once no host holds it (its use count is 0). The frame
// serial of a surface is raised after its new pixels are in and before the
// reply names it. The read command calls OnFrameDelivered() right after each
// "rdfr good" reply.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/surface/PixelBuffer.h"
#include "platform/surface/SurfacePool.h"
#include "platform/surface/SurfaceWindow.h"

namespace mh {

class Image;

class SurfacePublisher {
 public:
  // Surfaces come from `pool` (one of its own when null), shared with the
  // decoder that writes frames straight into surfaces.
  explicit SurfacePublisher(std::shared_ptr<SurfacePool> pool = nullptr,
                            size_t keepDeliveries = SurfaceWindow::kDefaultKeepDeliveries);
  SurfacePublisher(const SurfacePublisher&) = delete;
  SurfacePublisher& operator=(const SurfacePublisher&) = delete;

  // A surface holding a copy of the image's block: bytes per row = its stride
  // (padding bytes copied too), `height` rows, format `pixelFormat`. For
  // 'b32a', 'b48r' and 'b64a' the two bytes of every 16-bit word are swapped
  // in the copy, since images hold those samples in host order and surfaces
  // big-endian. Nothing when the image is empty or no surface can be had.
  std::optional<uint32_t> PublishImage(const Image& image, uint32_t pixelFormat);

  // The id of the surface the buffer's pixels already live in (no copy); for a
  // buffer in private memory, a surface with a byte-for-byte copy of its rows.
  // Nothing when a needed copy cannot be made.
  std::optional<uint32_t> PublishDecodedBuffer(const PixelBuffer& buffer);

  // A buffer over the host's surface `id`, mapped read-only, for the encoder;
  // the surface reference is dropped when the buffer is released. An empty
  // buffer when no valid surface has that id (nothing to release then).
  // Hosts write their frames into a few surfaces again and again: their
  // mappings are kept (a few, by id) and used again while the name still leads
  // to the same object with the same header, so a frame costs no new mapping
  // and no page faults.
  PixelBuffer AdoptHostSurface(uint32_t id);
  // Drops the kept mappings of host surfaces (their pages stay pinned while
  // mapped).
  void ForgetHostSurfaces() { hostSurfaces_.clear(); }

  // A frame reply naming the surfaces published since the last call was sent.
  void OnFrameDelivered() { window_.OnFrameDelivered(); }
  // Surfaces currently held (and findable by the host).
  size_t heldCount() const { return window_.size(); }

 private:
  // Declared first, so the window's surfaces go back to it before it goes.
  std::shared_ptr<SurfacePool> pool_;
  SurfaceWindow window_;
  static constexpr size_t kKeptHostSurfaces = 8;
  std::vector<std::shared_ptr<Surface>> hostSurfaces_;  // most recently used last
};

}  // namespace mh
