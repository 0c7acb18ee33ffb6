#include "platform/media/boxes/DeliveryBoxes.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/media/FFmpegCompat.h"
#include "platform/media/FourCC.h"
#include "platform/media/boxes/BoxBytes.h"

namespace mh::media {
namespace {

using boxes::Bytes;

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

void Put32At(std::vector<uint8_t>& d, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[off + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// Big-endian bytes, appended.
struct Out {
  std::vector<uint8_t> b;
  Out& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Out& U16(uint16_t v) { return U8(uint8_t(v >> 8)).U8(uint8_t(v)); }
  Out& U32(uint32_t v) { return U16(uint16_t(v >> 16)).U16(uint16_t(v)); }
  Out& U64(uint64_t v) { return U32(uint32_t(v >> 32)).U32(uint32_t(v)); }
  Out& Raw(std::span<const uint8_t> v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Out& Zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // A Pascal string: a count byte, then the bytes.
  Out& Pascal(const char* s) {
    const size_t n = std::strlen(s);
    return U8(uint8_t(n)).Raw({reinterpret_cast<const uint8_t*>(s), n});
  }
  // A whole box of `type` around `payload`. Every box built here is small.
  Out& Box(uint32_t type, const std::vector<uint8_t>& payload) {
    return U32(uint32_t(payload.size() + 8)).U32(type).Raw(payload);
  }
};

// Version and flags of a full box.
Out Full(uint8_t version, uint32_t flags) { return Out().U8(version).U8(uint8_t(flags >> 16)).U16(uint16_t(flags)); }

// The unity matrix of movie and track headers.
Out& Matrix(Out& o) {
  return o.U32(0x00010000).U32(0).U32(0).U32(0).U32(0x00010000).U32(0).U32(0).U32(0).U32(0x40000000);
}

// Movie-time durations and media durations past 32 bits need version 1
// headers; the times before them are zero either way.
std::vector<uint8_t> TrackHeader(const TimecodeTrackSpec& s) {
  const bool wide = s.movieDuration > kMax32;
  // Flags 2: in the movie, not enabled, as QuickTime marks timecode tracks
  // (no player shows them as pictures).
  Out o = Full(wide ? 1 : 0, 2);
  if (wide)
    o.U64(0).U64(0).U32(0).U32(0).U64(s.movieDuration);
  else
    o.U32(0).U32(0).U32(0).U32(0).U32(uint32_t(s.movieDuration));
  o.Zeros(8).U16(0).U16(0).U16(0).U16(0);  // reserved, layer, group, volume, reserved
  Matrix(o).U32(0).U32(0);                 // width, height
  return o.b;
}

std::vector<uint8_t> MediaHeader(const TimecodeTrackSpec& s) {
  const bool wide = s.mediaDuration > kMax32;
  Out o = Full(wide ? 1 : 0, 0);
  if (wide)
    o.U64(0).U64(0).U32(s.timeScale).U64(s.mediaDuration);
  else
    o.U32(0).U32(0).U32(s.timeScale).U32(uint32_t(s.mediaDuration));
  return o.U16(0).U16(0).b;  // language, quality
}

std::vector<uint8_t> EditList(const TimecodeTrackSpec& s) {
  const bool wide = s.movieDuration > kMax32;
  Out o = Full(wide ? 1 : 0, 0);
  o.U32(1);
  if (wide)
    o.U64(s.movieDuration).U64(0);
  else
    o.U32(uint32_t(s.movieDuration)).U32(0);
  return o.U32(0x00010000).b;
}

std::vector<uint8_t> Handler(uint32_t kind, uint32_t subtype, const char* name) {
  return Full(0, 0).U32(kind).U32(subtype).U32(0).U32(0).U32(0).Pascal(name).b;
}

// The base media information header of a timecode track: graphics mode,
// the text box QuickTime puts there, and the font the timecode is shown in.
std::vector<uint8_t> TimecodeMediaHeader() {
  const std::vector<uint8_t> gmin = Full(0, 0).U16(0x0040).U16(0x8000).U16(0x8000).U16(0x8000).U16(0).U16(0).b;
  Out text;
  text.U16(1).Zeros(12).U16(1).Zeros(12).U16(0x4000).U16(0);
  const std::vector<uint8_t> tcmi =
      Full(0, 0).U16(0).U16(0).U16(12).U16(0).U16(0).U16(0).U16(0).U16(0xFFFF).U16(0xFFFF).U16(0xFFFF)
          .Pascal("Lucida Grande").b;
  const std::vector<uint8_t> tmcd = Out().Box(FourCC("tcmi"), tcmi).b;
  return Out().Box(FourCC("gmin"), gmin).Box(FourCC("text"), text.b).Box(FourCC("tmcd"), tmcd).b;
}

std::vector<uint8_t> SampleTable(const TimecodeTrackSpec& s) {
  // The sample description: reserved, data reference 1, reserved, flags,
  // time scale, frame duration, frames per second, reserved.
  constexpr uint32_t kDropFrame = 1;
  const uint32_t flags = s.dropFrame ? kDropFrame : 0;
  const std::vector<uint8_t> entry = Out().Zeros(6).U16(1).U32(0).U32(flags).U32(s.timeScale)
                                         .U32(s.frameDuration).U8(s.framesPerSecond).Zeros(3).b;
  const std::vector<uint8_t> stsd = Full(0, 0).U32(1).Box(FourCC("tmcd"), entry).b;
  const uint32_t duration = uint32_t(std::min<uint64_t>(s.mediaDuration, kMax32));
  const std::vector<uint8_t> stts = Full(0, 0).U32(1).U32(1).U32(duration).b;
  const std::vector<uint8_t> stsc = Full(0, 0).U32(1).U32(1).U32(1).U32(1).b;
  const std::vector<uint8_t> stsz = Full(0, 0).U32(4).U32(1).b;
  const bool wide = s.sampleOffset > kMax32;
  Out chunks = Full(0, 0);
  chunks.U32(1);
  if (wide)
    chunks.U64(s.sampleOffset);
  else
    chunks.U32(uint32_t(s.sampleOffset));
  return Out()
      .Box(FourCC("stsd"), stsd)
      .Box(FourCC("stts"), stts)
      .Box(FourCC("stsc"), stsc)
      .Box(FourCC("stsz"), stsz)
      .Box(wide ? FourCC("co64") : FourCC("stco"), chunks.b)
      .b;
}

// Sample entry fields: the vendor after size, format, reserved bytes, data
// reference index, version and revision; the compressor name after the
// qualities, size, resolutions, data size and frame count; the extension
// boxes after depth and colour table id.
constexpr size_t kVendor = 20;
constexpr size_t kCompressorName = 50;
constexpr size_t kExtensions = 86;

}  // namespace

bool FitsNclc(const ColourCodes& c) {
  auto in = [](int v, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), v) != set.end(); };
  return in(c.primaries, {1, 2, 5, 6}) && in(c.transfer, {1, 2, 7}) && in(c.matrix, {1, 2, 6, 7});
}

std::vector<uint8_t> ColourPayload(const ColourCodes& c) {
  const bool nclc = FitsNclc(c);
  Out o;
  o.U32(nclc ? FourCC("nclc") : FourCC("nclx"));
  o.U16(uint16_t(c.primaries)).U16(uint16_t(c.transfer)).U16(uint16_t(c.matrix));
  if (!nclc) o.U8(c.fullRange ? 0x80 : 0);
  return o.b;
}

std::vector<uint8_t> FieldPayload(int count, int detail) { return {uint8_t(count), uint8_t(detail)}; }

std::vector<uint8_t> MasteringDisplayPayload(const MasteringDisplay& m) {
  Out o;
  for (const auto& p : m.primaries) o.U16(p[0]).U16(p[1]);
  return o.U16(m.whitePoint[0]).U16(m.whitePoint[1]).U32(m.maxLuminance).U32(m.minLuminance).b;
}

std::vector<uint8_t> ContentLightPayload(const ContentLight& c) {
  return Out().U16(c.maxContent).U16(c.maxFrameAverage).b;
}

int EditVideoSampleEntry(const SampleEntryEdits& edits, std::vector<uint8_t>* entry) {
  const Bytes e(entry->data(), entry->size());
  if (e.size() < kExtensions || e.U32(0) != e.size()) return AVERROR_INVALIDDATA;
  std::vector<uint8_t> head(entry->begin(), entry->begin() + kExtensions);
  Put32At(head, kVendor, edits.vendor);
  const size_t nameLength = std::min<size_t>(edits.compressorName.size(), 31);
  std::fill(head.begin() + kCompressorName, head.begin() + kCompressorName + 32, 0);
  head[kCompressorName] = uint8_t(nameLength);
  std::copy_n(edits.compressorName.begin(), nameLength, head.begin() + kCompressorName + 1);

  Out o;
  o.Raw(head);
  std::vector<bool> placed(edits.extensions.size(), false);
  const Bytes extensions = e.Sub(kExtensions, e.size());
  const size_t end = boxes::ForEachBox(extensions, [&](uint32_t type, Bytes payload) {
    for (size_t i = 0; i < edits.extensions.size(); ++i) {
      if (edits.extensions[i].first != type) continue;
      if (!placed[i]) o.Box(type, edits.extensions[i].second);
      placed[i] = true;
      return;  // a second box of the type goes
    }
    o.Box(type, std::vector<uint8_t>(payload.data(), payload.data() + payload.size()));
  });
  for (size_t i = 0; i < edits.extensions.size(); ++i)
    if (!placed[i]) o.Box(edits.extensions[i].first, edits.extensions[i].second);
  // Bytes after the last whole box (a terminating zero word) stay last.
  o.Raw({extensions.data() + end, extensions.size() - end});
  if (o.b.size() > kMax32) return AVERROR(E2BIG);
  Put32At(o.b, 0, uint32_t(o.b.size()));
  *entry = std::move(o.b);
  return 0;
}

std::vector<uint8_t> TimecodeTrack(const TimecodeTrackSpec& s) {
  const std::vector<uint8_t> dinf =
      Out().Box(FourCC("dref"), Full(0, 0).U32(1).Box(FourCC("url "), Full(0, 1).b).b).b;
  const std::vector<uint8_t> minf = Out()
                                        .Box(FourCC("gmhd"), TimecodeMediaHeader())
                                        .Box(FourCC("hdlr"), Handler(FourCC("dhlr"), FourCC("url "), "DataHandler"))
                                        .Box(FourCC("dinf"), dinf)
                                        .Box(FourCC("stbl"), SampleTable(s))
                                        .b;
  const std::vector<uint8_t> mdia = Out()
                                        .Box(FourCC("mdhd"), MediaHeader(s))
                                        .Box(FourCC("hdlr"), Handler(FourCC("mhlr"), FourCC("tmcd"), "TimeCodeHandler"))
                                        .Box(FourCC("minf"), minf)
                                        .b;
  const std::vector<uint8_t> trak = Out()
                                        .Box(FourCC("tkhd"), TrackHeader(s))
                                        .Box(FourCC("edts"), Out().Box(FourCC("elst"), EditList(s)).b)
                                        .Box(FourCC("mdia"), mdia)
                                        .b;
  return Out().Box(FourCC("trak"), trak).b;
}

std::vector<uint8_t> TimecodeSample(uint32_t frameNumber) { return Out().U32(frameNumber).b; }

}  // namespace mh::media
