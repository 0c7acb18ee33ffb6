#pragma once
// The one table between FFmpeg codec ids and the four-character codes a
// QuickTime movie carries for them (video: the sample description format;
// audio: the stream format). Looked up both ways.

#include <cstdint>

#include "platform/media/FFmpegCompat.h"

namespace mh::media {

// The code a .mov would carry for this stream's codec; profile-specific for
// ProRes, pixel-format-specific for uncompressed video. 0 when unknown.
uint32_t VideoCodecFourcc(const AVCodecParameters& par);

// The stream format code of an audio codec ('lpcm' for every PCM variant).
// 0 when unknown.
uint32_t AudioCodecFourcc(AVCodecID id);

// Every PCM variant: samples stored whole, one block of block_align bytes
// per sample frame, so a packet may be cut at any block boundary.
bool IsPcmAudio(AVCodecID id);

// How many packets before a range of this audio codec a copy keeps as
// priming, so that the range's first samples decode as in the whole stream
// (transform codecs overlap each packet with the one before). 0 when the
// codec needs none.
int AudioPrimingPackets(AVCodecID id);

// The codec that writes `fourcc`, or AV_CODEC_ID_NONE.
AVCodecID CodecForFourcc(uint32_t fourcc);

}  // namespace mh::media
