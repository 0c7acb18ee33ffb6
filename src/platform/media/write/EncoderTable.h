#pragma once
// The codecs the helper writes: one table from the four-character code a host
// names to the libavcodec encoder, its profile and settings, and the pixel
// formats the encoder is given. Which delivered layouts a code takes directly
// (its input list, what gpix negotiates with) is derived from FFmpeg's pixel
// format descriptors by one rule, never listed by hand.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/media/FFmpegCompat.h"

namespace mh::media {

// How an encoder's pictures say they hold two fields.
enum class FieldCoding {
  // Frames without a picture header of their own (uncompressed, PNG, ...):
  // the container's 'fiel' is all there is to say.
  Frames,
  // Interlaced coding (field DCT and field motion), top or bottom field first
  // per picture: ProRes, H.264, MPEG-4.
  Interlaced,
  // The encoder cannot code fields (DNxHR profiles, libx265 which takes only
  // separate field pictures): a field arrangement is refused.
  Refused,
};

// Where the encoder's own stream takes mastering display and content light
// levels: nowhere (the container's 'mdcv' and 'clli' only), or as SEI
// through libx264's or libx265's parameter string.
enum class HdrCarriage { None, X264, X265 };

struct WidthRule {
  int modulus = 0;
  int remainder = 0;
};

struct EncoderEntry {
  uint32_t code;            // what gtcl lists and a host names
  uint32_t tag;             // what the sample description carries
  const char* encoder;      // libavcodec encoder name
  const char* options;      // the encoder's private options, "key=value:key=value", or null
  // The one pixel format the code stands for (uncompressed layouts), or NONE:
  // the encoder's own list, narrowed by `chroma`.
  AVPixelFormat layout;
  // Horizontal chroma the code's profile allows: -1 any, 0 full only (4:4:4),
  // 1 half only (4:2:2 and 4:2:0).
  int chroma;
  bool rateControlled;      // the host's average data rate becomes the bit rate
  // B-frames (frames reordered, with display offsets): -1 the encoder's own
  // choice, 0 none, n at most n in a row.
  int maxBFrames;
  // Uncompressed codes: the delivered layout whose bytes the samples are, so a
  // frame already in it is stored as it is. 0 for codecs that compress.
  uint32_t storedLayout;
  // Codes whose profile follows the frames: the encoder's "profile" option for
  // the encoder pixel format chosen. Null: the options say it, or there is one.
  int (*profileFor)(AVPixelFormat format);
  // A second encoder for the same code, asked for by this word after the
  // code in the codec text ("apch:fast"); null for the code's own row, which
  // is the one gtcl lists.
  const char* variant = nullptr;

  // What the sample description names as the compressor (at most 31 bytes)
  // and the four-character code of who made the compressed data.
  const char* compressorName;
  uint32_t vendor;
  // How the encoder codes two fields of a frame (see FieldCoding).
  FieldCoding fields;
  // How the encoder carries mastering display and content light levels in
  // its own stream (see HdrCarriage).
  HdrCarriage hdr;
  // Widths whose pictures the encoder codes wrongly: those leaving
  // `remainder` divided by `modulus` (0: none). prores_ks takes the chroma of
  // a 4:2:2 picture as width / 2 samples, rounded down: at an odd width the
  // last column's chroma is the column before's, and at 16n + 1 (1, 17, 33,
  // ...) the last macroblock has none at all and comes back green. Odd widths
  // of ProRes 422 are refused like any other size an encoder cannot take;
  // ProRes 4444 codes every width right.
  WidthRule wrongWidths;
};

// A host's choice of chroma structure for codecs that offer several.
enum class Subsampling { Any, S420, S422, S444 };

// The table entry of `code` (with `variant`, the row of that variant), or
// null when the helper has no encoder for it.
const EncoderEntry* FindEncoderEntry(uint32_t code, std::string_view variant = {});

// The compressor name the sample description carries for frames encoded in
// `format` (DNxHR names the profile the frames chose).
const char* CompressorName(const EncoderEntry& entry, AVPixelFormat format);

// Whether the encoder of `entry` codes pictures of `width` wrongly.
bool CodesWidthWrongly(const EncoderEntry& entry, int width);

// The codes whose encoders are present in this process, in the table's fixed
// order, each once.
const std::vector<uint32_t>& WritableCodes();

// False for a frame size the encoder of `entry` would write a stream of that
// no decoder reads (the encoder itself does not refuse it).
bool EncoderTakesSize(const EncoderEntry& entry, int width, int height);

// The pixel formats the encoder of `entry` may be given, best first; with a
// subsampling asked for, only the Y'CbCr ones of that structure.
std::vector<AVPixelFormat> EncoderPixelFormats(const EncoderEntry& entry,
                                               Subsampling subsampling = Subsampling::Any);

// The delivered layouts whose samples reach one of the encoder's pixel formats
// without loss of depth, chroma or alpha (the preference rule's layouts only),
// in the delivered-format table's order. Empty for a code without an encoder.
std::vector<uint32_t> EncoderInputFormats(uint32_t code);

// The encoder pixel format a frame in the delivered layout `frameFormat` is
// encoded in: the least one its samples reach without loss, else the
// encoder's first (its default).
AVPixelFormat EncoderFormatFor(const EncoderEntry& entry, uint32_t frameFormat,
                               Subsampling subsampling = Subsampling::Any);

}  // namespace mh::media
