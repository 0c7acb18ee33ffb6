#pragma once
// The delivered CoreVideo pixel layouts: one descriptor table between their
// codes and FFmpeg's pixel formats, looked up both ways. No other file names
// AV_PIX_FMT_* for a delivered layout.

#include <cstdint>
#include <span>

#include "platform/media/FFmpegCompat.h"

namespace mh::media {

// How a delivered layout is produced from a decoded frame.
enum class Packer {
  None,  // swscale writes the layout itself (`ffmpeg` below)
  V210,  // FFmpeg has no pixel format for these layouts; packed from planes
  V216,
  V308,
  V408,
  V410,
  B64a,
};

struct DeliveredFormat {
  uint32_t code;          // CoreVideo pixel format code
  AVPixelFormat ffmpeg;   // the same layout in FFmpeg, or AV_PIX_FMT_NONE
  Packer packer;          // our own packer when FFmpeg has no such layout
  AVPixelFormat planar;   // the planar layout our packer reads
  bool packerUsesAlpha;
  int unitBytes;          // bytes of one unit (pixel, pair or group)
  int unitPixels;         // pixels per unit
  int rowAlignment;       // bytes per row are a multiple of this
  bool preferred;         // the preference rule delivers it (a candidate encoder input)
};

// The table entry of a delivered code, or null.
const DeliveredFormat* FindDeliveredFormat(uint32_t code);
// The delivered code whose layout is this FFmpeg pixel format, or 0.
uint32_t CodeForPixelFormat(AVPixelFormat format);
// The FFmpeg pixel format with the layout of this code, or AV_PIX_FMT_NONE.
AVPixelFormat PixelFormatForCode(uint32_t code);

// The FFmpeg layout whose samples a delivered format holds: its own pixel
// format, or the planar one its packer reads ('v216' at 16 bits).
AVPixelFormat SamplesOf(const DeliveredFormat& format);

// Every delivered format, in table order.
std::span<const DeliveredFormat> DeliveredFormats();

// True for FFmpeg's deprecated full-range Y'CbCr formats (yuvj*), whose
// codes span 0-255 without the range being said separately.
bool IsJpegRange(AVPixelFormat format);

// The planar source of a 'v216' packer for codes of `bits` significant bits.
AVPixelFormat V216Planar(int bits);

// The delivered format that keeps frames of `decoded` without loss in the
// least space, decided from the pixel format's descriptor.
uint32_t PreferredFormatFor(AVPixelFormat decoded);

// Bits per component of `decoded` (its deepest component), 0 when unknown.
int BitDepthOf(AVPixelFormat decoded);

}  // namespace mh::media
