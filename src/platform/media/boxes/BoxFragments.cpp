/*
 * Turns the movie fragments ('moof' boxes) of a file into one list of samples for each track, and
 * adds the timing of such lists to the tables read from the movie box. ReadFragments steps through
 * the top-level boxes and loads only 'moof' payloads, which FragmentWalk resolves into samples
 * with a file offset, size, duration and sync flag. The walk depends on file order, because decode
 * times and default data positions carry over from what came before. Damage is not reported:
 * reading stops there and the samples gathered so far are returned. AddFragmentTiming is a
 * separate step that works on those results.
 */
#include "platform/media/boxes/BoxFragments.h"

#include <algorithm>
#include <limits>
#include <map>

#include "platform/media/FourCC.h"
#include "platform/media/Saturating.h"
#include "platform/media/boxes/BoxBytes.h"

namespace mh::media {
namespace {

using boxes::Bytes;
using boxes::ForEachBox;

// The same bound the movie box's tables have: more is damage.
constexpr size_t kMaxSamples = 10'000'000;
// Top-level boxes walked at most: two a sample, and some besides.
constexpr size_t kMaxTopLevelBoxes = 2 * kMaxSamples + 1000;

// 'tfhd' flags.
constexpr uint32_t kBaseDataOffset = 0x1, kDescriptionIndex = 0x2, kDefaultDuration = 0x8,
                   kDefaultSize = 0x10, kDefaultFlags = 0x20, kBaseIsMoof = 0x20000;
// 'trun' flags.
constexpr uint32_t kDataOffset = 0x1, kFirstSampleFlags = 0x4, kSampleDuration = 0x100,
                   kSampleSize = 0x200, kSampleFlags = 0x400, kCompositionOffset = 0x800;
// Sample flags: sample_is_non_sync_sample.
constexpr uint32_t kNonSync = 0x10000;

// State of one track that lasts from fragment to fragment; `defaults` applies wherever neither the
// track fragment header nor the run gives a value.
struct Track {
  TrackFragments out;
  TrackExtends defaults;
  bool ended = false;      // a sample was cut off: nothing later is taken
  int64_t nextDecode = 0;  // decode time after the last sample taken
  // Set by the first decode time or the first run, whichever comes first; a track that never gets
  // there is left out of the result.
  bool started = false;
};

class FragmentWalk {
 public:
  FragmentWalk(uint64_t fileSize, const MovieBoxes& movie) : fileSize_(fileSize) {
    for (const TrackBoxes& t : movie.tracks) {
      Track& track = tracks_[t.trackId];
      track.out.trackId = t.trackId;
      track.defaults.trackId = t.trackId;
    }
    // Defaults for a track id the movie does not have are dropped, so the set of tracks stays the
    // one the movie box names.
    for (const TrackExtends& e : movie.trackExtends)
      if (auto it = tracks_.find(e.trackId); it != tracks_.end()) it->second.defaults = e;
  }

  void Fragment(Bytes moof, uint64_t moofOffset) {
    uint64_t previousEnd = moofOffset;  // where the data of the traf before ended
    ForEachBox(moof, [&](uint32_t type, Bytes traf) {
      if (type == FourCC("traf")) previousEnd = TrackFragment(traf, moofOffset, previousEnd);
    });
  }

  // Moves the samples out, so it is to be called once, after the last fragment. Tracks come in
  // ascending id, not in the movie's order.
  std::vector<TrackFragments> Result() {
    std::vector<TrackFragments> result;
    for (auto& [id, t] : tracks_)
      if (t.started) result.push_back(std::move(t.out));
    return result;
  }

 private:
  // Returns where this fragment's data ended, the default base of the next.
  uint64_t TrackFragment(Bytes traf, uint64_t moofOffset, uint64_t previousEnd) {
    // The header is looked up in a pass of its own, since the runs need its defaults wherever it
    // stands among the boxes; the first one found counts.
    Bytes tfhd;
    ForEachBox(traf, [&](uint32_t type, Bytes b) {
      if (type == FourCC("tfhd") && !tfhd.size()) tfhd = b;
    });
    if (!tfhd.Has(0, 8)) return previousEnd;
    const uint32_t flags = tfhd.U32(0) & 0xFFFFFF;
    auto it = tracks_.find(tfhd.U32(4));
    if (it == tracks_.end()) return previousEnd;
    Track& t = it->second;
    size_t at = 8;
    // An explicit base offset, read next, wins over both of these choices.
    uint64_t base = (flags & kBaseIsMoof) ? moofOffset : previousEnd;
    if (flags & kBaseDataOffset) base = tfhd.U64(at), at += 8;
    if (flags & kDescriptionIndex) at += 4;
    uint32_t duration = t.defaults.duration, size = t.defaults.size, sampleFlags = t.defaults.flags;
    if (flags & kDefaultDuration) duration = tfhd.U32(at), at += 4;
    if (flags & kDefaultSize) size = tfhd.U32(at), at += 4;
    if (flags & kDefaultFlags) sampleFlags = tfhd.U32(at), at += 4;
    // By now `at` is the length the flags call for: a base offset and a default size, for example,
    // need 8 + 8 + 4 = 20 bytes. A shorter header drops the whole track fragment.
    if (!tfhd.Has(0, at)) return previousEnd;

    uint64_t dataEnd = base;
    // Boxes are taken in their order here: a decode time standing after a run no longer sets the
    // start of the track, as the run has already started it.
    ForEachBox(traf, [&](uint32_t type, Bytes b) {
      if (type == FourCC("tfdt")) {
        const int64_t decode = b.U8(0) == 1 ? int64_t(b.U64(4) & uint64_t(kTimeMax)) : b.U32(4);
        StartAt(t, decode);
      } else if (type == FourCC("trun")) {
        dataEnd = Run(t, b, base, dataEnd, duration, size, sampleFlags);
      }
    });
    return dataEnd;
  }

  // A fragment's decode time: the first sets where the track starts, a later
  // one past the end of the samples so far stretches the last of them.
  static void StartAt(Track& t, int64_t decode) {
    if (!t.started) {
      t.started = true;
      t.out.firstDecodeTime = decode;
      t.nextDecode = decode;
      return;
    }
    if (decode > t.nextDecode && !t.out.samples.empty() && !t.ended) {
      FragmentSample& last = t.out.samples.back();
      // With a last duration of 1000, samples ending at 3000 and a fragment starting at 3500, the
      // last sample becomes 1500 long. A gap that would not fit 32 bits is ignored, as is a decode
      // time earlier than the end so far.
      const int64_t longer = int64_t(last.duration) + (decode - t.nextDecode);
      if (longer <= std::numeric_limits<uint32_t>::max()) {
        last.duration = uint32_t(longer);
        t.nextDecode = decode;
      }
    }
  }

  uint64_t Run(Track& t, Bytes trun, uint64_t base, uint64_t dataEnd, uint32_t duration,
               uint32_t size, uint32_t defaultFlags) {
    if (!trun.Has(0, 8)) return dataEnd;
    const uint32_t flags = trun.U32(0) & 0xFFFFFF;
    const uint32_t count = trun.U32(4);
    size_t at = 8;
    uint64_t offset = dataEnd;  // without a data offset, the run follows the one before
    if (flags & kDataOffset) {
      // The data offset is signed and counts from the base, not from the end of the run before. A
      // sum below zero turns into a huge unsigned offset, which the file size check in the loop
      // catches.
      offset = uint64_t(SatAdd(int64_t(std::min<uint64_t>(base, uint64_t(kTimeMax))),
                               int32_t(trun.U32(at))));
      at += 4;
    }
    uint32_t firstFlags = defaultFlags;
    const bool hasFirst = (flags & kFirstSampleFlags) != 0;
    if (hasFirst) firstFlags = trun.U32(at), at += 4;
    // Bytes each sample takes in the run: 8 with a duration and a size, 0 when everything comes
    // from defaults. In that last case the box length puts no bound on the count, and only the
    // sample limit and the file size do.
    const size_t entry = 4 * ((flags & kSampleDuration ? 1 : 0) + (flags & kSampleSize ? 1 : 0) +
                              (flags & kSampleFlags ? 1 : 0) + (flags & kCompositionOffset ? 1 : 0));
    if (!t.started) StartAt(t, 0);
    for (uint32_t i = 0; i < count; ++i, at += entry) {
      if (entry && !trun.Has(at, entry)) break;
      if (total_ >= kMaxSamples) break;
      size_t f = at;
      FragmentSample s;
      s.duration = (flags & kSampleDuration) ? trun.U32(f) : duration;
      if (flags & kSampleDuration) f += 4;
      s.size = (flags & kSampleSize) ? trun.U32(f) : size;
      if (flags & kSampleSize) f += 4;
      uint32_t sf = (i == 0 && hasFirst) ? firstFlags : defaultFlags;
      if (flags & kSampleFlags) {
        // The first sample's special flags win over its own entry, whose field must still be
        // skipped to keep the next one aligned.
        if (!(i == 0 && hasFirst)) sf = trun.U32(f);
        f += 4;
      }
      if (flags & kCompositionOffset) s.compositionOffset = int32_t(trun.U32(f));
      s.sync = (sf & kNonSync) == 0;
      s.offset = offset;
      // Compared by subtraction so that a large offset plus size cannot wrap around. `ended` is
      // never reset, so later runs of this track stop at their first sample.
      if (offset > fileSize_ || s.size > fileSize_ - offset) t.ended = true;
      offset += s.size;
      // Nothing later of the track is taken: a run may claim billions more.
      if (t.ended) break;
      t.out.samples.push_back(s);
      t.nextDecode = SatAdd(t.nextDecode, s.duration);
      ++total_;
    }
    return offset;
  }

  uint64_t fileSize_;
  std::map<uint32_t, Track> tracks_;
  // Samples taken over all tracks together, so the limit bounds the whole walk.
  size_t total_ = 0;
};

}  // namespace

std::vector<TrackFragments> ReadFragments(const ReadAt& read, uint64_t fileSize,
                                          const MovieBoxes& movie) {
  FragmentWalk walk(fileSize, movie);
  std::vector<uint8_t> data;
  uint64_t offset = 0;
  for (size_t boxes = 0; offset < fileSize && fileSize - offset >= 8 && boxes < kMaxTopLevelBoxes;
       ++boxes) {
    uint8_t h[16];
    if (read(offset, h, 8) != 8) break;
    uint64_t size = Bytes(h, 8).U32(0);
    const uint32_t type = Bytes(h, 8).U32(4);
    uint64_t header = 8;
    if (size == 1) {
      if (fileSize - offset < 16 || read(offset + 8, h + 8, 8) != 8) break;
      size = Bytes(h, 16).U64(8);
      header = 16;
    } else if (size == 0) {
      size = fileSize - offset;
    }
    // A size of at least the header also guarantees that the walk moves forward.
    if (size < header || size > fileSize - offset) break;
    if (type == FourCC("moof")) {
      const uint64_t payload = size - header;
      // Checked before the buffer grows, so a damaged size cannot demand memory without bound.
      if (payload > boxes::kMaxMovieBox) break;
      data.resize(size_t(payload));
      if (!data.empty() && read(offset + header, data.data(), data.size()) != int64_t(data.size()))
        break;
      walk.Fragment(Bytes(data.data(), data.size()), offset);
    }
    offset += size;
  }
  return walk.Result();
}

// The media duration grows for every matching track, the per-sample tables only for video.
// Durations are added to what is there, so the same fragments must not be passed twice.
void AddFragmentTiming(MovieBoxes& movie, const std::vector<TrackFragments>& fragments) {
  for (const TrackFragments& f : fragments) {
    for (TrackBoxes& t : movie.tracks) {
      if (t.trackId != f.trackId) continue;
      uint64_t duration = 0;
      for (const FragmentSample& s : f.samples) duration += s.duration;
      t.mediaDuration += duration;
      if (t.handler != FourCC("vide")) break;
      // Tables the movie box holds are the samples before the fragments'.
      const size_t before = t.sampleCount;
      // New entries are matched to samples by position, so tables that do not cover exactly the
      // earlier samples are left alone.
      if (t.durations.size() != before ||
          (!t.compositionOffsets.empty() && t.compositionOffsets.size() != before))
        break;
      const size_t count = std::min(f.samples.size(), kMaxSamples - std::min(before, kMaxSamples));
      const bool offsets = !t.compositionOffsets.empty() || f.firstDecodeTime != 0 ||
                           std::any_of(f.samples.begin(), f.samples.end(),
                                       [](const FragmentSample& s) { return s.compositionOffset; });
      // Earlier samples get an explicit offset of 0, keeping one entry per sample once the table
      // exists.
      if (offsets) t.compositionOffsets.resize(before, 0);
      // Without a sync table every sample so far was a sync sample.
      const bool allSync = std::all_of(f.samples.begin(), f.samples.end(),
                                       [](const FragmentSample& s) { return s.sync; });
      // The table now has to exist, so the earlier samples, implicitly sync until here, are listed
      // by number, counted from 1.
      if (!allSync && !t.hasSyncTable) {
        t.hasSyncTable = true;
        for (size_t i = 0; i < before; ++i) t.syncSamples.push_back(uint32_t(i + 1));
      }
      for (size_t i = 0; i < count; ++i) {
        const FragmentSample& s = f.samples[i];
        t.durations.push_back(s.duration);
        if (offsets)
          t.compositionOffsets.push_back(
              int32_t(std::clamp<int64_t>(SatAdd(s.compositionOffset, f.firstDecodeTime),
                                          std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max())));
        // After 3 earlier samples, the second fragment sample (i = 1) is number 3 + 1 + 1 = 5.
        if (t.hasSyncTable && s.sync) t.syncSamples.push_back(uint32_t(before + i + 1));
      }
      t.sampleCount = uint32_t(before + count);
      break;
    }
  }
}

}  // namespace mh::media
