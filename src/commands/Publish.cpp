/*
 * Turns finished frames into surface ids the host can open, and host surface ids into buffers this
 * process can read. The outgoing paths end alike: with the pixels in place, the frame serial is
 * raised, the window takes a reference and the id is returned for the caller's reply. Host
 * surfaces pass through neither pool nor window; they sit in a separate list of mappings kept in
 * order of use.
 */
#include "commands/Publish.h"

#include <climits>
#include <cstring>
#include <memory>

#include "image/Image.h"
#include "platform/surface/Surface.h"
#include "platform/surface/SurfaceFormat.h"

namespace mh {

SurfacePublisher::SurfacePublisher(std::shared_ptr<SurfacePool> pool, size_t keepDeliveries)
    : pool_(pool ? std::move(pool) : std::make_shared<SurfacePool>()), window_(keepDeliveries) {}

std::optional<uint32_t> SurfacePublisher::PublishImage(const Image& image, uint32_t pixelFormat) {
  if (image.width <= 0 || image.height <= 0 || image.stride <= 0 || !image.rows || !image.rows[0])
    return std::nullopt;
  std::shared_ptr<Surface> surface =
      pool_->Take(static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height),
                  static_cast<uint32_t>(image.stride), pixelFormat);
  if (!surface) return std::nullopt;
  std::memcpy(surface->data(), image.rows[0], surface->dataSize());
  // The swap runs on the surface, not on the image, so a cached image stays in host order and can
  // be published again.
  if (SwapsWordsOnPublish(pixelFormat)) SwapBytePairs(surface->data(), surface->dataSize());
  surface->RaiseFrameSerial();
  // Taken before the move below, which leaves `surface` null.
  const uint32_t id = surface->id();
  window_.Retain(std::move(surface));
  return id;
}

std::optional<uint32_t> SurfacePublisher::PublishDecodedBuffer(const PixelBuffer& buffer) {
  if (!buffer || buffer.width() <= 0 || buffer.height() <= 0 || buffer.bytesPerRow() <= 0)
    return std::nullopt;
  const std::shared_ptr<Surface>& own = buffer.surface();
  // Zero copy only when the pixels really are those of a surface of ours whose
  // name still exists (a released surface is never named again).
  if (own && own->createdHere() && !own->unlinked() && own->data() == buffer.base()) {
    own->RaiseFrameSerial();
    window_.Retain(own);
    return own->id();
  }
  // These pixels go over as they are, without the word swap PublishImage applies.
  std::shared_ptr<Surface> copy = pool_->Take(
      static_cast<uint32_t>(buffer.width()), static_cast<uint32_t>(buffer.height()),
      static_cast<uint32_t>(buffer.bytesPerRow()), buffer.pixelFormat());
  if (!copy) return std::nullopt;
  std::memcpy(copy->data(), buffer.base(), copy->dataSize());
  copy->RaiseFrameSerial();
  const uint32_t id = copy->id();
  window_.Retain(std::move(copy));
  return id;
}

PixelBuffer SurfacePublisher::AdoptHostSurface(uint32_t id) {
  std::shared_ptr<Surface> surface;
  for (auto it = hostSurfaces_.begin(); it != hostSurfaces_.end(); ++it) {
    if ((*it)->id() != id) continue;
    // Looked at through the object, not the mapping: a surface the host has
    // shrunk since would fault on the pages it lost.
    if ((*it)->StillUsable()) surface = *it;
    // Erasing here and appending below moves a usable surface to the most recent end; an unusable
    // one is dropped and its id looked up afresh.
    hostSurfaces_.erase(it);
    break;
  }
  if (!surface) surface = Surface::Lookup(id, false);
  if (!surface) return {};
  hostSurfaces_.push_back(surface);
  // A ninth surface pushes out the front one, the longest unused; a buffer already made over it
  // holds its own reference.
  if (hostSurfaces_.size() > kKeptHostSurfaces) hostSurfaces_.erase(hostSurfaces_.begin());
  if (surface->width() > INT_MAX || surface->height() > INT_MAX || surface->bytesPerRow() > INT_MAX)
    return {};
  // Read before the move: argument evaluation order is unspecified.
  const int width = static_cast<int>(surface->width());
  const int height = static_cast<int>(surface->height());
  const int bytesPerRow = static_cast<int>(surface->bytesPerRow());
  const uint32_t format = surface->pixelFormat();
  uint8_t* base = surface->data();
  return PixelBuffer(width, height, bytesPerRow, format, base, std::move(surface));
}

}  // namespace mh
