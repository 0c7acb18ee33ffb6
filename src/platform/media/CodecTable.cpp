#include "platform/media/CodecTable.h"

#include <iterator>

#include "platform/media/FourCC.h"

namespace mh::media {
namespace {

constexpr int kAnyProfile = -1000;

struct CodecEntry {
  AVCodecID id;
  uint32_t fourcc;
  int profile;                 // kAnyProfile, or the profile this code stands for
  AVPixelFormat pixelFormat;   // uncompressed video: the layout this code stands for
  // Audio: packets before the first one wanted that the decoder needs to give
  // that one's samples right: the overlap of its transform with the packet
  // before; for MP3 also the bit reservoir, up to 511 bytes back, which
  // spans seven frames at the lowest rates (and a frame decoded without its
  // reservoir leaves a wrong overlap for the next). Found with a sine: four
  // are needed at 128 kbit/s.
  int primingPackets = 0;
};

// First match wins in both directions, so the general entry of a codec comes
// after its specific ones. MPEG-2 video is 'm2v1', the code QuickTime's own
// MPEG-2 decoder registers; MPEG-1 is 'm1v '.
constexpr CodecEntry kCodecs[] = {
    {AV_CODEC_ID_H264, FourCC("avc1"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_HEVC, FourCC("hvc1"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PRORES, FourCC("apco"), FF_PROFILE_PRORES_PROXY, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PRORES, FourCC("apcs"), FF_PROFILE_PRORES_LT, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PRORES, FourCC("apch"), FF_PROFILE_PRORES_HQ, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PRORES, FourCC("ap4h"), FF_PROFILE_PRORES_4444, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PRORES, FourCC("ap4x"), FF_PROFILE_PRORES_XQ, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PRORES, FourCC("apcn"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_MJPEG, FourCC("jpeg"), kAnyProfile, AV_PIX_FMT_NONE},
    // DNxHR (every profile above plain DNxHD) has its own code.
    {AV_CODEC_ID_DNXHD, FourCC("AVdh"), FF_PROFILE_DNXHR_LB, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_DNXHD, FourCC("AVdh"), FF_PROFILE_DNXHR_SQ, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_DNXHD, FourCC("AVdh"), FF_PROFILE_DNXHR_HQ, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_DNXHD, FourCC("AVdh"), FF_PROFILE_DNXHR_HQX, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_DNXHD, FourCC("AVdh"), FF_PROFILE_DNXHR_444, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_DNXHD, FourCC("AVdn"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_MPEG4, FourCC("mp4v"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PNG, FourCC("png "), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_QTRLE, FourCC("rle "), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_RAWVIDEO, FourCC("2vuy"), kAnyProfile, AV_PIX_FMT_UYVY422},
    {AV_CODEC_ID_RAWVIDEO, FourCC("raw "), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_V210, FourCC("v210"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_V308, FourCC("v308"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_V408, FourCC("v408"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_V410, FourCC("v410"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_MPEG2VIDEO, FourCC("m2v1"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_MPEG1VIDEO, FourCC("m1v "), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_DVVIDEO, FourCC("dvc "), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_VP9, FourCC("vp09"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_AV1, FourCC("av01"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_TIFF, FourCC("tiff"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_GIF, FourCC("gif "), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_AAC, FourCC("aac "), kAnyProfile, AV_PIX_FMT_NONE, 1},
    {AV_CODEC_ID_ALAC, FourCC("alac"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_AC3, FourCC("ac-3"), kAnyProfile, AV_PIX_FMT_NONE, 1},
    {AV_CODEC_ID_EAC3, FourCC("ec-3"), kAnyProfile, AV_PIX_FMT_NONE, 1},
    {AV_CODEC_ID_MP3, FourCC(".mp3"), kAnyProfile, AV_PIX_FMT_NONE, 8},
    {AV_CODEC_ID_MP2, FourCC(".mp2"), kAnyProfile, AV_PIX_FMT_NONE, 1},
    {AV_CODEC_ID_OPUS, FourCC("opus"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_FLAC, FourCC("fLaC"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PCM_S16LE, FourCC("lpcm"), kAnyProfile, AV_PIX_FMT_NONE},
};

}  // namespace

bool IsPcmAudio(AVCodecID id) {
  return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT;
}

uint32_t VideoCodecFourcc(const AVCodecParameters& par) {
  for (const CodecEntry& e : kCodecs) {
    if (e.id != par.codec_id) continue;
    if (e.profile != kAnyProfile && e.profile != par.profile) continue;
    if (e.pixelFormat != AV_PIX_FMT_NONE && e.pixelFormat != par.format) continue;
    return e.fourcc;
  }
  return 0;
}

uint32_t AudioCodecFourcc(AVCodecID id) {
  if (IsPcmAudio(id)) id = AV_CODEC_ID_PCM_S16LE;
  for (const CodecEntry& e : kCodecs)
    if (e.id == id) return e.fourcc;
  return 0;
}

int AudioPrimingPackets(AVCodecID id) {
  for (const CodecEntry& e : kCodecs)
    if (e.id == id) return e.primingPackets;
  return 0;
}

AVCodecID CodecForFourcc(uint32_t fourcc) {
  for (const CodecEntry& e : kCodecs)
    if (e.fourcc == fourcc) return e.id;
  return AV_CODEC_ID_NONE;
}

}  // namespace mh::media
