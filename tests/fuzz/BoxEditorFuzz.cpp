// libFuzzer target for the box editor's pure layer: the top-level scan, the
// movie box parse, the edits (a fragmented movie's tables, the delivery
// boxes, a referenced timecode track and the cut of a track included) and
// the serialization, on bytes in memory.
// An input is one movie file, edited with its own tracks as the donor's; or
// "MHFZ", a 32-bit big-endian length n, n bytes of the movie and then the
// donor's bytes. Any .mov file is a seed.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/media/FourCC.h"
#include "platform/media/boxes/BoxEditor.h"
#include "platform/media/boxes/DeliveryBoxes.h"

namespace {

using mh::media::DataMove;
using mh::media::FourCC;
using mh::media::MovieBox;
using mh::media::TopLevelBox;

struct File {
  std::span<const uint8_t> bytes;
  bool ok = false;
  MovieBox movie;
  std::vector<TopLevelBox> media;
};

File Read(std::span<const uint8_t> bytes) {
  File f;
  f.bytes = bytes;
  const mh::media::ReadAtFn read = [&](uint64_t offset, uint8_t* to, size_t n) {
    if (offset > bytes.size() || n > bytes.size() - offset) return -1;
    std::memcpy(to, bytes.data() + offset, n);
    return 0;
  };
  std::vector<TopLevelBox> movies;
  if (mh::media::ScanTopLevelBoxes(bytes.size(), read, [&](const TopLevelBox& b) {
        if (b.type == FourCC("moov")) movies.push_back(b);
        if (b.type == FourCC("mdat")) f.media.push_back(b);
      }) != 0 ||
      movies.empty())
    return f;
  const TopLevelBox& m = movies.front();
  f.ok = MovieBox::Parse(bytes.subspan(m.offset, m.size), &f.movie) == 0;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size), target = input, donor = input;
  if (size >= 8 && std::memcmp(data, "MHFZ", 4) == 0) {
    const uint32_t n = (uint32_t(data[4]) << 24) | (uint32_t(data[5]) << 16) |
                       (uint32_t(data[6]) << 8) | data[7];
    if (n > size - 8) return 0;
    target = input.subspan(8, n);
    donor = input.subspan(8 + n);
  }
  File t = Read(target);
  File d = Read(donor);
  if (!t.ok) return 0;
  const uint8_t sgbt[1] = {10};
  t.movie.SetVideoSampleExtension(FourCC("sgbt"), sgbt);
  // A fragmented movie's fragments, made into complete tables.
  if (const auto boxes = mh::media::ReadMovieBoxes(target.data(), target.size());
      boxes && boxes->fragmented) {
    const mh::media::ReadAt read = [&](uint64_t offset, uint8_t* to, size_t n) -> int64_t {
      if (offset > target.size()) return 0;
      const size_t have = std::min<uint64_t>(n, target.size() - offset);
      if (have) std::memcpy(to, target.data() + offset, have);
      return int64_t(have);
    };
    t.movie.SetFragmentSamples(mh::media::ReadFragments(read, target.size(), *boxes));
  }
  if (d.ok) {
    std::vector<DataMove> moves;
    uint64_t to = target.size() + 16;
    for (const TopLevelBox& m : d.media) {
      moves.push_back({m.offset + m.header, m.size - m.header, to});
      to += m.size - m.header;
    }
    t.movie.AddTracks(d.movie, moves);
  }
  // The finishing edit of copied sound: its tracks listed, pointed elsewhere
  // and cut short.
  for (uint32_t id = 1; id <= 4; ++id) {
    std::vector<MovieBox::Chunk> chunks;
    uint32_t scale = 0;
    if (t.movie.TrackChunks(id, &chunks, &scale) != 0) continue;
    t.movie.SetChunkOffsets(id, std::vector<uint64_t>(chunks.size(), size));
    if (t.movie.CutTrack(id, int64_t(size % 5000), 1000) == 0 && t.movie.TrackChunks(id, &chunks, &scale) != 0)
      std::abort();
  }
  // The delivery edits: the sample entry as the file has it, and a timecode
  // track the video track refers to.
  mh::media::SampleEntryEdits edits;
  edits.vendor = FourCC("FFMP");
  edits.compressorName = "ProRes 422 HQ";
  edits.extensions = {{FourCC("fiel"), mh::media::FieldPayload(2, 9)},
                      {FourCC("colr"), mh::media::ColourPayload({9, 16, 9, false})}};
  t.movie.EditVideoSampleEntry(
      [&](std::vector<uint8_t>* entry) { return mh::media::EditVideoSampleEntry(edits, entry); });
  mh::media::TimecodeTrackSpec spec;
  spec.movieTimeScale = spec.timeScale = 25;
  spec.frameDuration = 1;
  spec.framesPerSecond = 25;
  spec.movieDuration = spec.mediaDuration = size;
  spec.sampleOffset = target.size();
  uint32_t id = 0;
  t.movie.AddReferencedTrack(mh::media::TimecodeTrack(spec), FourCC("tmcd"), &id);
  // Whatever was edited must come out as a movie box that parses again.
  const std::vector<uint8_t> out = t.movie.Serialize();
  MovieBox again;
  if (MovieBox::Parse(out, &again) != 0) std::abort();
  return 0;
}
