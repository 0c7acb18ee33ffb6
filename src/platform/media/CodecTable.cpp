#include "platform/media/CodecTable.h"

#include <iterator>

namespace mh::media {
namespace {

constexpr uint32_t C(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

constexpr int kAnyProfile = -1000;

struct CodecEntry {
  AVCodecID id;
  uint32_t fourcc;
  int profile;                 // kAnyProfile, or the profile this code stands for
  AVPixelFormat pixelFormat;   // uncompressed video: the layout this code stands for
};

// First match wins in both directions, so the general entry of a codec comes
// after its specific ones. MPEG-2 video is 'm2v1', the code QuickTime's own
// MPEG-2 decoder registers; MPEG-1 is 'm1v '.
constexpr CodecEntry kCodecs[] = {
    {AV_CODEC_ID_H264, C("avc1"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_HEVC, C("hvc1"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PRORES, C("apco"), FF_PROFILE_PRORES_PROXY, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PRORES, C("apcs"), FF_PROFILE_PRORES_LT, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PRORES, C("apch"), FF_PROFILE_PRORES_HQ, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PRORES, C("ap4h"), FF_PROFILE_PRORES_4444, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PRORES, C("ap4x"), FF_PROFILE_PRORES_XQ, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PRORES, C("apcn"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_MJPEG, C("jpeg"), kAnyProfile, AV_PIX_FMT_NONE},
    // DNxHR (every profile above plain DNxHD) has its own code.
    {AV_CODEC_ID_DNXHD, C("AVdh"), FF_PROFILE_DNXHR_LB, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_DNXHD, C("AVdh"), FF_PROFILE_DNXHR_SQ, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_DNXHD, C("AVdh"), FF_PROFILE_DNXHR_HQ, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_DNXHD, C("AVdh"), FF_PROFILE_DNXHR_HQX, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_DNXHD, C("AVdh"), FF_PROFILE_DNXHR_444, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_DNXHD, C("AVdn"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_MPEG4, C("mp4v"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PNG, C("png "), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_QTRLE, C("rle "), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_RAWVIDEO, C("2vuy"), kAnyProfile, AV_PIX_FMT_UYVY422},
    {AV_CODEC_ID_RAWVIDEO, C("raw "), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_V210, C("v210"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_V308, C("v308"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_V408, C("v408"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_V410, C("v410"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_MPEG2VIDEO, C("m2v1"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_MPEG1VIDEO, C("m1v "), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_DVVIDEO, C("dvc "), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_VP9, C("vp09"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_AV1, C("av01"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_TIFF, C("tiff"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_GIF, C("gif "), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_AAC, C("aac "), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_ALAC, C("alac"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_AC3, C("ac-3"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_EAC3, C("ec-3"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_MP3, C(".mp3"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_MP2, C(".mp2"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_OPUS, C("opus"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_FLAC, C("fLaC"), kAnyProfile, AV_PIX_FMT_NONE},
    {AV_CODEC_ID_PCM_S16LE, C("lpcm"), kAnyProfile, AV_PIX_FMT_NONE},
};

bool IsPcm(AVCodecID id) {
  return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT;
}

}  // namespace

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
  if (IsPcm(id)) id = AV_CODEC_ID_PCM_S16LE;
  for (const CodecEntry& e : kCodecs)
    if (e.id == id) return e.fourcc;
  return 0;
}

AVCodecID CodecForFourcc(uint32_t fourcc) {
  for (const CodecEntry& e : kCodecs)
    if (e.fourcc == fourcc) return e.id;
  return AV_CODEC_ID_NONE;
}

}  // namespace mh::media
