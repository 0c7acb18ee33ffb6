#include "platform/media/write/EncoderTable.h"

#include <algorithm>
#include <iterator>
#include <mutex>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/media/FourCC.h"
#include "platform/media/PixelFormats.h"

namespace mh::media {
namespace {

constexpr AVPixelFormat kOwn = AV_PIX_FMT_NONE;


// DNxHR (resolution independent, unlike DNxHD) keeps what the frames hold:
// its sample descriptions say 'AVdh', the code DNxHR readers know; 'AVdn'
// names the codec family to hosts.
// 10-bit 4:4:4 or RGB is 444, 10-bit 4:2:2 HQX, 8-bit 4:2:2 HQ. The host's data
// rate does not choose: each profile has its own fixed rate.
int DnxhrProfile(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (!d) return FF_PROFILE_DNXHR_HQ;
  if (d->log2_chroma_w == 0) return FF_PROFILE_DNXHR_444;
  return d->comp[0].depth > 8 ? FF_PROFILE_DNXHR_HQX : FF_PROFILE_DNXHR_HQ;
}

// Who made the compressed data: FFmpeg's libraries. ProRes pictures name
// their maker in their own frame header, 'Lavc' from prores_ks, and the
// sample description says the same rather than a code of its own.
constexpr uint32_t kLavc = FourCC("FFMP");
constexpr uint32_t kProRes = FourCC("Lavc");
// libavcodec's other ProRes encoder names itself 'fmpg' in its frame headers.
constexpr uint32_t kProResFast = FourCC("fmpg");
constexpr FieldCoding kFrames = FieldCoding::Frames;
constexpr FieldCoding kInterlaced = FieldCoding::Interlaced;
constexpr FieldCoding kRefused = FieldCoding::Refused;
constexpr HdrCarriage kNoHdr = HdrCarriage::None;

// The fixed order gtcl lists them in. ProRes profiles are prores_ks's; Hap1 is
// DXT1 without alpha.
constexpr EncoderEntry kEncoders[] = {
    // code          tag             encoder      options            layout                 chroma rate  B  stored        profile
    //   variant; compressor name (sample description), vendor, fields, HDR in the stream, widths coded wrongly
    {FourCC("raw "), FourCC("raw "), "rawvideo",  nullptr,           AV_PIX_FMT_RGB24,       -1, false, 0, 24,             nullptr, nullptr,
     "None", kLavc, kFrames, kNoHdr, {}},
    {FourCC("2vuy"), FourCC("2vuy"), "rawvideo",  nullptr,           AV_PIX_FMT_UYVY422,     -1, false, 0, FourCC("2vuy"), nullptr, nullptr,
     "Component Y'CbCr 8-bit 4:2:2", kLavc, kFrames, kNoHdr, {}},
    {FourCC("v210"), FourCC("v210"), "v210",      nullptr,           AV_PIX_FMT_YUV422P10LE, -1, false, 0, FourCC("v210"), nullptr, nullptr,
     "Component Y'CbCr 10-bit 4:2:2", kLavc, kFrames, kNoHdr, {}},
    {FourCC("v308"), FourCC("v308"), "v308",      nullptr,           AV_PIX_FMT_YUV444P,     -1, false, 0, FourCC("v308"), nullptr, nullptr,
     "Component Y'CbCr 8-bit 4:4:4", kLavc, kFrames, kNoHdr, {}},
    {FourCC("v408"), FourCC("v408"), "v408",      nullptr,           AV_PIX_FMT_YUVA444P,    -1, false, 0, FourCC("v408"), nullptr, nullptr,
     "Component Y'CbCrA 8-bit 4:4:4:4", kLavc, kFrames, kNoHdr, {}},
    {FourCC("v410"), FourCC("v410"), "v410",      nullptr,           AV_PIX_FMT_YUV444P10LE, -1, false, 0, FourCC("v410"), nullptr, nullptr,
     "Component Y'CbCr 10-bit 4:4:4", kLavc, kFrames, kNoHdr, {}},
    {FourCC("jpeg"), FourCC("jpeg"), "mjpeg",     nullptr,           kOwn,                   -1, true,  0, 0, nullptr, nullptr,
     "Photo - JPEG", kLavc, kFrames, kNoHdr, {}},
    {FourCC("png "), FourCC("png "), "png",       nullptr,           kOwn,                   -1, false, 0, 0, nullptr, nullptr,
     "PNG", kLavc, kFrames, kNoHdr, {}},
    {FourCC("rle "), FourCC("rle "), "qtrle",     nullptr,           kOwn,                   -1, false, 0, 0, nullptr, nullptr,
     "Animation", kLavc, kFrames, kNoHdr, {}},
    {FourCC("apco"), FourCC("apco"), "prores_ks", "profile=0",       kOwn,                    1, false, 0, 0, nullptr, nullptr,
     "ProRes 422 Proxy", kProRes, kInterlaced, kNoHdr, {2, 1}},
    {FourCC("apcs"), FourCC("apcs"), "prores_ks", "profile=1",       kOwn,                    1, false, 0, 0, nullptr, nullptr,
     "ProRes 422 LT", kProRes, kInterlaced, kNoHdr, {2, 1}},
    {FourCC("apcn"), FourCC("apcn"), "prores_ks", "profile=2",       kOwn,                    1, false, 0, 0, nullptr, nullptr,
     "ProRes 422", kProRes, kInterlaced, kNoHdr, {2, 1}},
    {FourCC("apch"), FourCC("apch"), "prores_ks", "profile=3",       kOwn,                    1, false, 0, 0, nullptr, nullptr,
     "ProRes 422 HQ", kProRes, kInterlaced, kNoHdr, {2, 1}},
    {FourCC("ap4h"), FourCC("ap4h"), "prores_ks", "profile=4",       kOwn,                    0, false, 0, 0, nullptr, nullptr,
     "ProRes 4444", kProRes, kInterlaced, kNoHdr, {}},
    {FourCC("ap4x"), FourCC("ap4x"), "prores_ks", "profile=5",       kOwn,                    0, false, 0, 0, nullptr, nullptr,
     "ProRes 4444 XQ", kProRes, kInterlaced, kNoHdr, {}},
    {FourCC("avc1"), FourCC("avc1"), "libx264",   nullptr,           kOwn,                   -1, true, -1, 0, nullptr, nullptr,
     "H.264", kLavc, kInterlaced, HdrCarriage::X264, {}},
    {FourCC("hvc1"), FourCC("hvc1"), "libx265",   "x265-params=log-level=error", kOwn,       -1, true, -1, 0, nullptr, nullptr,
     "HEVC", kLavc, kRefused, HdrCarriage::X265, {}},
    {FourCC("mp4v"), FourCC("mp4v"), "mpeg4",     nullptr,           kOwn,                   -1, true,  2, 0, nullptr, nullptr,
     "MPEG-4 Video", kLavc, kInterlaced, kNoHdr, {}},
    {FourCC("AVdn"), FourCC("AVdh"), "dnxhd",     nullptr,           kOwn,                   -1, false, 0, 0, DnxhrProfile, nullptr,
     "DNxHR", kLavc, kRefused, kNoHdr, {}},
    {FourCC("CFHD"), FourCC("CFHD"), "cfhd",      nullptr,           kOwn,                   -1, false, 0, 0, nullptr, nullptr,
     "CineForm", kLavc, kFrames, kNoHdr, {}},
    {FourCC("Hap1"), FourCC("Hap1"), "hap",       "format=hap",      kOwn,                   -1, false, 0, 0, nullptr, nullptr,
     "Hap", kLavc, kFrames, kNoHdr, {}},
    // libavcodec's other ProRes encoder: several times faster than prores_ks,
    // at a higher quality and a data rate above Apple's targets.
    {FourCC("apco"), FourCC("apco"), "prores",    "profile=0",       kOwn,                    1, false, 0, 0, nullptr, "fast",
     "ProRes 422 Proxy", kProResFast, kInterlaced, kNoHdr, {2, 1}},
    {FourCC("apcs"), FourCC("apcs"), "prores",    "profile=1",       kOwn,                    1, false, 0, 0, nullptr, "fast",
     "ProRes 422 LT", kProResFast, kInterlaced, kNoHdr, {2, 1}},
    {FourCC("apcn"), FourCC("apcn"), "prores",    "profile=2",       kOwn,                    1, false, 0, 0, nullptr, "fast",
     "ProRes 422", kProResFast, kInterlaced, kNoHdr, {2, 1}},
    {FourCC("apch"), FourCC("apch"), "prores",    "profile=3",       kOwn,                    1, false, 0, 0, nullptr, "fast",
     "ProRes 422 HQ", kProResFast, kInterlaced, kNoHdr, {2, 1}},
    {FourCC("ap4h"), FourCC("ap4h"), "prores",    "profile=4",       kOwn,                    0, false, 0, 0, nullptr, "fast",
     "ProRes 4444", kProResFast, kInterlaced, kNoHdr, {}},
    {FourCC("ap4x"), FourCC("ap4x"), "prores",    "profile=5",       kOwn,                    0, false, 0, 0, nullptr, "fast",
     "ProRes 4444 XQ", kProResFast, kInterlaced, kNoHdr, {}},
};

bool IsVariant(const EncoderEntry& e, std::string_view variant) {
  return variant.empty() ? e.variant == nullptr : e.variant != nullptr && variant == e.variant;
}

// Pixel formats an encoder is never given, and what it gets instead. FFmpeg's
// DNxHR 444 encoder in its RGB mode misjudges the size of extreme frames (RGB
// noise at full swing, as Y'CbCr noise gives once converted): it overruns its
// packet, writes a frame no decoder reads and may abort the process. Its
// Y'CbCr 4:4:4 mode of the same depth holds such frames.
struct Substitute {
  uint32_t code;
  AVPixelFormat avoided;
  AVPixelFormat instead;
};
constexpr Substitute kSubstitutes[] = {
    {FourCC("AVdn"), AV_PIX_FMT_GBRP10, AV_PIX_FMT_YUV444P10},
};

bool Avoided(const EncoderEntry& entry, AVPixelFormat f) {
  return std::any_of(std::begin(kSubstitutes), std::end(kSubstitutes),
                     [&](const Substitute& s) { return s.code == entry.code && s.avoided == f; });
}

// The least frame size whose stream a decoder reads, for encoders that take
// smaller ones and write what no decoder reads. FFmpeg's CineForm decoder
// needs each plane's lowest wavelet band at least 3 wide (it refuses a 4:2:2
// frame 32 wide: "Invalid lowpass width"); its encoder refuses the heights
// below 32 itself.
struct MinimumSize {
  uint32_t code;
  int width;
  int height;
};
constexpr MinimumSize kMinimumSizes[] = {
    {FourCC("CFHD"), 48, 32},
};

enum class Family { Rgb, Grey, YCbCr, Other };

Family FamilyOf(const AVPixFmtDescriptor* d) {
  if (!d || (d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_HWACCEL |
                         AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT)))
    return Family::Other;
  if (d->flags & AV_PIX_FMT_FLAG_RGB) return Family::Rgb;
  return d->nb_components <= 2 ? Family::Grey : Family::YCbCr;
}

int DepthOf(const AVPixFmtDescriptor* d) {
  int depth = 0;
  for (int i = 0; i < d->nb_components; ++i) depth = std::max(depth, d->comp[i].depth);
  return depth;
}

bool HasAlpha(const AVPixFmtDescriptor* d) { return (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0; }

// The one rule: same family, at least the depth, at least the chroma
// resolution, and alpha where the samples have it.
bool Reaches(AVPixelFormat samples, AVPixelFormat target) {
  const AVPixFmtDescriptor* s = av_pix_fmt_desc_get(samples);
  const AVPixFmtDescriptor* t = av_pix_fmt_desc_get(target);
  const Family family = FamilyOf(s);
  if (family == Family::Other || family != FamilyOf(t)) return false;
  if (DepthOf(t) < DepthOf(s)) return false;
  if (t->log2_chroma_w > s->log2_chroma_w || t->log2_chroma_h > s->log2_chroma_h) return false;
  return !HasAlpha(s) || HasAlpha(t);
}

// How much a format holds per pixel, to pick the least of those that reach.
int Size(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  const int chroma = 2 * 4 >> (d->log2_chroma_w + d->log2_chroma_h);
  return DepthOf(d) * (4 + (d->nb_components >= 3 ? chroma : 0) + (HasAlpha(d) ? 4 : 0));
}

bool HasSubsampling(const AVPixFmtDescriptor* d, Subsampling s) {
  if (s == Subsampling::Any) return true;
  if (FamilyOf(d) != Family::YCbCr) return false;
  const int w = d->log2_chroma_w, h = d->log2_chroma_h;
  switch (s) {
    case Subsampling::S420: return w == 1 && h == 1;
    case Subsampling::S422: return w == 1 && h == 0;
    case Subsampling::S444: return w == 0 && h == 0;
    case Subsampling::Any: break;
  }
  return true;
}

}  // namespace

const char* CompressorName(const EncoderEntry& entry, AVPixelFormat format) {
  if (entry.profileFor == DnxhrProfile) {
    switch (DnxhrProfile(format)) {
      case FF_PROFILE_DNXHR_444: return "DNxHR 444";
      case FF_PROFILE_DNXHR_HQX: return "DNxHR HQX";
      default: return "DNxHR HQ";
    }
  }
  return entry.compressorName;
}

bool CodesWidthWrongly(const EncoderEntry& entry, int width) {
  const WidthRule& w = entry.wrongWidths;
  return w.modulus > 0 && width % w.modulus == w.remainder;
}

const EncoderEntry* FindEncoderEntry(uint32_t code, std::string_view variant) {
  for (const EncoderEntry& e : kEncoders)
    if (e.code == code && IsVariant(e, variant))
      return avcodec_find_encoder_by_name(e.encoder) ? &e : nullptr;
  return nullptr;
}

const std::vector<uint32_t>& WritableCodes() {
  static const std::vector<uint32_t> codes = [] {
    std::vector<uint32_t> list;
    for (const EncoderEntry& e : kEncoders)
      if (!e.variant && avcodec_find_encoder_by_name(e.encoder)) list.push_back(e.code);
    return list;
  }();
  return codes;
}

bool EncoderTakesSize(const EncoderEntry& entry, int width, int height) {
  for (const MinimumSize& m : kMinimumSizes)
    if (m.code == entry.code && (width < m.width || height < m.height)) return false;
  return true;
}

std::vector<AVPixelFormat> EncoderPixelFormats(const EncoderEntry& entry, Subsampling subsampling) {
  std::vector<AVPixelFormat> formats;
  if (entry.layout != AV_PIX_FMT_NONE) {
    if (HasSubsampling(av_pix_fmt_desc_get(entry.layout), subsampling)) formats.push_back(entry.layout);
    return formats;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(entry.encoder);
  if (!codec || !codec->pix_fmts) return formats;
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
    if (!d || FamilyOf(d) == Family::Other || !HasSubsampling(d, subsampling) || Avoided(entry, *f))
      continue;
    if (entry.chroma >= 0 && FamilyOf(d) == Family::YCbCr && d->log2_chroma_w != entry.chroma)
      continue;
    formats.push_back(*f);
  }
  return formats;
}

std::vector<uint32_t> EncoderInputFormats(uint32_t code) {
  std::vector<uint32_t> list;
  const EncoderEntry* entry = FindEncoderEntry(code);
  if (!entry) return list;
  const std::vector<AVPixelFormat> targets = EncoderPixelFormats(*entry);
  for (const DeliveredFormat& f : DeliveredFormats()) {
    if (!f.preferred) continue;
    const AVPixelFormat samples = SamplesOf(f);
    if (std::any_of(targets.begin(), targets.end(),
                    [&](AVPixelFormat t) { return Reaches(samples, t); }))
      list.push_back(f.code);
  }
  return list;
}

AVPixelFormat EncoderFormatFor(const EncoderEntry& entry, uint32_t frameFormat,
                               Subsampling subsampling) {
  const std::vector<AVPixelFormat> targets = EncoderPixelFormats(entry, subsampling);
  if (targets.empty()) return AV_PIX_FMT_NONE;
  const DeliveredFormat* f = FindDeliveredFormat(frameFormat);
  AVPixelFormat best = AV_PIX_FMT_NONE;
  AVPixelFormat use = AV_PIX_FMT_NONE;
  if (f) {
    const AVPixelFormat samples = SamplesOf(*f);
    auto consider = [&](AVPixelFormat t, AVPixelFormat instead) {
      if (Reaches(samples, t) && (best == AV_PIX_FMT_NONE || Size(t) < Size(best))) best = t, use = instead;
    };
    for (AVPixelFormat t : targets) consider(t, t);
    // Frames an avoided format would have kept get its substitute.
    for (const Substitute& s : kSubstitutes)
      if (s.code == entry.code && HasSubsampling(av_pix_fmt_desc_get(s.instead), subsampling))
        consider(s.avoided, s.instead);
  }
  return use != AV_PIX_FMT_NONE ? use : targets.front();
}

}  // namespace mh::media
