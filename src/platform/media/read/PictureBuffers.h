#pragma once
// Picture buffers for the reader's decoders, in place of libavcodec's own.
//
// libavcodec zeroes every new buffer of its picture pool with a memset, on
// the thread that asks and under a lock its frame threads share. A
// frame-threaded decoder asks for one new buffer per thread as it starts,
// each before the next thread may begin, so the first frame of a 1080p
// ProRes movie waited about 100 ms for 15 pictures' pages to be faulted in
// and cleared one after another. Here a new buffer is fresh anonymous memory,
// which is zero already: its pages are faulted in by the thread that decodes
// into it, on every thread at once. The pixels a decoder sees are the same
// (zero in a new buffer, the last picture's in one used again); buffers are
// pooled as libavcodec's are, so each costs its faults once.

#include "platform/media/FFmpegPtr.h"

namespace mh::media {

// Before avcodec_open2: the decoder takes its picture buffers from here. The
// pools are freed with the context (FreeCodecContext); pictures still held
// then keep their memory until they are let go. Decoders whose pictures
// libavcodec must lay out itself (palettes, hardware frames, codecs without
// direct rendering) go on using its own buffers.
void UsePictureBuffers(AVCodecContext* decoder);

}  // namespace mh::media
