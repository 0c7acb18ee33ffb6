#pragma once
// Movies with sample tables of any length, made from a one-frame movie by
// writing its tables anew: every sample is that one frame (so the file stays
// small and every sample decodes), the tables say whatever the shape asks.
// For measuring opens and for tables no writer would make.

#include <string>
#include <vector>

#include "media/BoxTree.h"

namespace mh::media::test {

struct TableShape {
  uint32_t samples = 1000;
  uint32_t keys = 0;         // key samples: the first `keys`; 0: every sample
  uint32_t edits = 0;        // edit list entries, each showing the next slice; 0: none
  bool reversed = false;     // composition offsets that show the samples last first
};

// `oneFrame`: a QuickTime movie of one video sample (ffmpeg's layout: the
// movie box after the media data). False when it is not one.
inline bool MakeLargeTableMovie(const std::string& oneFrame, const std::string& output,
                                const TableShape& shape) {
  auto movie = MovieFile::Load(oneFrame);
  if (!movie) return false;
  Box* stbl = movie->SampleTable();
  Box* trak = movie->Track(Type("vide"));
  if (!stbl || !trak) return false;
  Box* stts = stbl->Child(Type("stts"));
  Box* stsz = stbl->Child(Type("stsz"));
  Box* stco = stbl->Child(Type("stco"));
  if (!stts || !stsz || !stco || stts->head.size() < 16 || stsz->head.size() < 12 ||
      stco->head.size() < 12)
    return false;
  const uint32_t delta = GetU32(&stts->head[12]);
  uint32_t sampleSize = GetU32(&stsz->head[4]);  // one size for all, or 0 and a table
  if (sampleSize == 0 && stsz->head.size() >= 16) sampleSize = GetU32(&stsz->head[12]);
  const uint32_t offset = GetU32(&stco->head[8]);
  const uint32_t n = shape.samples;

  std::vector<uint8_t> p = FullBoxHead(1);
  PutU32(p, n);
  PutU32(p, delta);
  stts->head = p;

  p = FullBoxHead(0);  // version and flags, then a sample size for all
  p.resize(4);
  PutU32(p, sampleSize);
  PutU32(p, n);
  stsz->head = p;

  p = FullBoxHead(n);
  for (uint32_t i = 0; i < n; ++i) PutU32(p, offset);
  stco->head = p;

  p = FullBoxHead(1);  // every chunk one sample of description 1
  PutU32(p, 1);
  PutU32(p, 1);
  PutU32(p, 1);
  stbl->Child(Type("stsc"))->head = p;

  std::vector<Box> kept;
  for (Box& b : stbl->children)
    if (b.type != Type("stss") && b.type != Type("ctts")) kept.push_back(std::move(b));
  stbl->children = std::move(kept);
  if (shape.keys) {
    p = FullBoxHead(shape.keys);
    for (uint32_t i = 1; i <= shape.keys; ++i) PutU32(p, i);
    stbl->children.push_back(Leaf(Type("stss"), p));
  }
  if (shape.reversed) {
    // Sample i is shown at (n - 1 - i) * delta: offset (n - 1 - 2i) * delta.
    p = FullBoxHead(n);
    p[0] = 1;  // version 1: signed offsets
    for (uint32_t i = 0; i < n; ++i) {
      PutU32(p, 1);
      PutU32(p, uint32_t((int64_t(n) - 1 - 2 * int64_t(i)) * int64_t(delta)));
    }
    stbl->children.push_back(Leaf(Type("ctts"), p));
  }

  // The edit list, in the movie's time scale; without one, the media as it is.
  std::vector<Box> trakKept;
  for (Box& b : trak->children)
    if (b.type != Type("edts")) trakKept.push_back(std::move(b));
  trak->children = std::move(trakKept);
  Box* mvhd = movie->Moov()->Child(Type("mvhd"));
  Box* mdhd = trak->Find({Type("mdia"), Type("mdhd")});
  if (!mvhd || !mdhd || mvhd->head[0] != 0 || mdhd->head[0] != 0) return false;
  const uint32_t movieScale = GetU32(&mvhd->head[12]);
  const uint32_t mediaScale = GetU32(&mdhd->head[12]);
  if (shape.edits) {
    const uint64_t slice = (uint64_t(n) + shape.edits - 1) / shape.edits;
    p = FullBoxHead(shape.edits);
    for (uint32_t e = 0; e < shape.edits; ++e) {
      const uint64_t first = std::min<uint64_t>(uint64_t(e) * slice, n);
      const uint64_t count = std::min<uint64_t>(slice, n - first);
      PutU32(p, uint32_t(count * delta * movieScale / mediaScale));
      PutU32(p, uint32_t(first * delta));
      PutU32(p, 0x10000);
    }
    Box edts;
    edts.type = Type("edts");
    edts.container = true;
    edts.children.push_back(Leaf(Type("elst"), p));
    trak->children.insert(trak->children.begin() + 1, std::move(edts));
  }
  // Durations, so that the headers agree with the tables.
  const uint64_t mediaDuration = uint64_t(n) * delta;
  const uint64_t movieDuration = mediaDuration * movieScale / mediaScale;
  auto put = [](std::vector<uint8_t>& head, size_t at, uint64_t v) {
    const uint32_t x = uint32_t(std::min<uint64_t>(v, 0xFFFFFFFF));
    for (int i = 0; i < 4; ++i) head[at + size_t(i)] = uint8_t(x >> (24 - 8 * i));
  };
  put(mdhd->head, 16, mediaDuration);
  put(mvhd->head, 16, movieDuration);
  if (Box* tkhd = trak->Child(Type("tkhd")); tkhd && tkhd->head[0] == 0)
    put(tkhd->head, 20, movieDuration);
  return movie->Save(output);
}

}  // namespace mh::media::test
