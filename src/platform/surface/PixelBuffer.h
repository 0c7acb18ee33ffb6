#pragma once
// A frame's pixels as the decoder hands them out and the encoder takes them in:
// geometry, pixel format code, base address, optionally the shared surface the
// pixels live in, and a release callback. Move-only; releasing runs the callback
// once and drops the surface reference.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace mh {

class Surface;

class PixelBuffer {
 public:
  PixelBuffer() = default;
  PixelBuffer(int width, int height, int bytesPerRow, uint32_t pixelFormat, uint8_t* base,
              std::shared_ptr<Surface> surface = nullptr, std::function<void()> release = nullptr)
      : width_(width), height_(height), bytesPerRow_(bytesPerRow), pixelFormat_(pixelFormat),
        base_(base), surface_(std::move(surface)), release_(std::move(release)) {}
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  PixelBuffer(PixelBuffer&& other) noexcept { *this = std::move(other); }
  PixelBuffer& operator=(PixelBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      width_ = std::exchange(other.width_, 0);
      height_ = std::exchange(other.height_, 0);
      bytesPerRow_ = std::exchange(other.bytesPerRow_, 0);
      pixelFormat_ = std::exchange(other.pixelFormat_, 0);
      base_ = std::exchange(other.base_, nullptr);
      surface_ = std::move(other.surface_);
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ~PixelBuffer() { Release(); }

  // Runs the release callback (once) and forgets the pixels.
  void Release() {
    if (release_) std::exchange(release_, nullptr)();
    surface_.reset();
    base_ = nullptr;
    width_ = height_ = bytesPerRow_ = 0;
    pixelFormat_ = 0;
  }

  explicit operator bool() const { return base_ != nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }
  int bytesPerRow() const { return bytesPerRow_; }
  uint32_t pixelFormat() const { return pixelFormat_; }
  uint8_t* base() const { return base_; }
  // The shared surface that holds the pixels, or null for private memory.
  const std::shared_ptr<Surface>& surface() const { return surface_; }

 private:
  int width_ = 0;
  int height_ = 0;
  int bytesPerRow_ = 0;
  uint32_t pixelFormat_ = 0;
  uint8_t* base_ = nullptr;
  std::shared_ptr<Surface> surface_;
  std::function<void()> release_;
};

}  // namespace mh
