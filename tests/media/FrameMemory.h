#pragma once
// Private memory for the frames a reader test reads, and the check that a
// frame holds what the reference decoder's picture converts to.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/media/convert/FrameConverter.h"
#include "platform/media/read/MovieReader.h"
#include "platform/surface/SurfaceFormat.h"

namespace mh::media::test {

constexpr uint32_t C(const char (&s)[5]) { return PixelFormatCode(s); }

// Memory for one frame: the rows, then the tail slack the reader may write.
struct Memory {
  std::vector<uint8_t> storage;
  size_t rowBytes = 0;
  BufferAllocator Allocator() {
    return [this](int w, int h, int bytesPerRow, uint32_t format) {
      rowBytes = size_t(bytesPerRow) * size_t(h);
      storage.assign(rowBytes + kBufferTailSlack, 0xCD);
      return PixelBuffer(w, h, bytesPerRow, format, storage.data());
    };
  }
  std::vector<uint8_t> Rows() const {
    return {storage.begin(), storage.begin() + std::ptrdiff_t(rowBytes)};
  }
};

// Whether the rows read into `got` are `reference` converted into `format`
// at `bytesPerRow`.
inline ::testing::AssertionResult HoldsReference(const Memory& got, const AVFrame& reference,
                                                 uint32_t format, const ConversionParams& params,
                                                 int bytesPerRow) {
  std::vector<uint8_t> want(got.rowBytes + kBufferTailSlack);
  FrameConverter converter;
  if (const int status = converter.Convert(reference, format, params, want.data(), bytesPerRow);
      status != 0)
    return ::testing::AssertionFailure() << "the reference does not convert: " << status;
  want.resize(got.rowBytes);
  if (want != got.Rows()) return ::testing::AssertionFailure() << "the rows differ";
  return ::testing::AssertionSuccess();
}

}  // namespace mh::media::test
