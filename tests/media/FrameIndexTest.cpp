// The frame index's steps against plain models of what they compute: every
// sample tried against every edit, every key tried from the frame backwards,
// every packet looked for from each missing pts onwards. The models are
// quadratic; the steps must give exactly their answers, also on tables no
// writer makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <array>
#include <random>

#include "platform/media/FFmpegCompat.h"
#include "platform/media/Saturating.h"
#include "platform/media/boxes/BoxBytes.h"
#include "platform/media/boxes/BoxReader.h"
#include "platform/media/read/FrameIndex.h"

namespace mh::media {
namespace {

using boxes::Rescale;

std::vector<DisplayedSample> ModelDisplayOrder(const TrackBoxes& track, uint32_t movieTimeScale,
                                               int64_t* endTime) {
  const size_t count = track.sampleCount ? track.sampleCount : track.durations.size();
  const int64_t mediaScale = track.mediaTimeScale;
  std::vector<int64_t> cts(count);
  std::vector<int64_t> dur(count);
  int64_t dts = 0;
  for (size_t i = 0; i < count; ++i) {
    dur[i] = i < track.durations.size() ? track.durations[i]
             : track.durations.empty()  ? 0
                                        : track.durations.back();
    const int64_t offset = i < track.compositionOffsets.size() ? track.compositionOffsets[i] : 0;
    cts[i] = dts + offset;
    dts += dur[i];
  }

  std::vector<EditEntry> edits = track.edits;
  if (edits.empty()) edits.push_back({0, 0, 0x10000});  // the whole media from time 0

  struct Shown {
    DisplayedSample s;
    int64_t end;
  };
  std::vector<Shown> shown;
  std::vector<bool> placed(count, false);
  int64_t movieStart = 0;
  for (const EditEntry& e : edits) {
    // A negative duration is damage; it is taken as unknown.
    const int64_t segment = std::max<int64_t>(e.segmentDuration, 0);
    if (e.mediaTime < 0) {
      movieStart = SatAdd(movieStart, segment);
      continue;
    }
    // A zero duration is what writers leave when they do not know the length
    // (fragmented files): the edit runs to the end of the media.
    const int64_t mediaLength = segment > 0 ? Rescale(segment, mediaScale, movieTimeScale)
                                            : std::numeric_limits<int64_t>::max() / 4;
    const int64_t mediaEnd = SatAdd(e.mediaTime, mediaLength);
    for (size_t i = 0; i < count; ++i) {
      if (placed[i]) continue;
      const int64_t start = cts[i];
      // On display until the next later composition time; the last samples
      // (those starting last, the last of them in decode order) for their
      // duration.
      int64_t stop = std::numeric_limits<int64_t>::max();
      size_t lastAtStart = i;
      for (size_t j = 0; j < count; ++j) {
        if (cts[j] > start) stop = std::min(stop, cts[j]);
        if (cts[j] == start) lastAtStart = std::max(lastAtStart, j);
      }
      if (stop == std::numeric_limits<int64_t>::max())
        stop = start + std::max<int64_t>(dur[lastAtStart], 1);
      if (stop <= e.mediaTime || start >= mediaEnd) continue;
      placed[i] = true;
      const int64_t t = SatAdd(movieStart, Rescale(std::max(start, e.mediaTime) - e.mediaTime,
                                                   movieTimeScale, mediaScale));
      const int64_t end =
          SatAdd(movieStart, Rescale(std::min(start + dur[i], mediaEnd) - e.mediaTime,
                                     movieTimeScale, mediaScale));
      shown.push_back({{static_cast<uint32_t>(i), cts[i], t}, std::max(end, t)});
    }
    movieStart = SatAdd(movieStart, segment);
  }
  std::stable_sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) {
    return a.s.movieTime != b.s.movieTime ? a.s.movieTime < b.s.movieTime
                                          : a.s.compositionTime < b.s.compositionTime;
  });
  std::vector<DisplayedSample> result;
  result.reserve(shown.size());
  for (const Shown& s : shown) result.push_back(s.s);
  if (endTime) *endTime = shown.empty() ? 0 : shown.back().end;
  return result;
}

// A track no writer would make: durations of 0, offsets that reorder freely,
// more samples than durations, edits that overlap, repeat, leave gaps or are
// empty.
TrackBoxes RandomTrack(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  TrackBoxes t;
  t.mediaTimeScale = std::array<uint32_t, 4>{600, 90000, 1000, 0}[size_t(pick(0, 3))];
  const int n = pick(0, 60);
  for (int i = 0; i < n; ++i) t.durations.push_back(uint32_t(pick(0, 3) == 0 ? 0 : pick(1, 50)));
  if (pick(0, 1))
    for (int i = 0; i < n; ++i) t.compositionOffsets.push_back(pick(-40, 80));
  t.sampleCount = pick(0, 3) == 0 ? uint32_t(n + pick(0, 5)) : 0;
  const int edits = pick(0, 6);
  for (int k = 0; k < edits; ++k) {
    EditEntry e;
    e.segmentDuration = pick(0, 4) == 0 ? 0 : pick(1, 3000);
    e.mediaTime = pick(0, 4) == 0 ? -1 : pick(0, 50 * std::max(n, 1));
    t.edits.push_back(e);
  }
  return t;
}

TEST(DisplayOrderModel, EveryOrderIsTheModelsOrder) {
  std::mt19937 rng(20261218);
  for (int round = 0; round < 5000; ++round) {
    const TrackBoxes track = RandomTrack(rng);
    const uint32_t movieScale = std::array<uint32_t, 3>{600, 1000, 90000}[size_t(round % 3)];
    int64_t end = -1, modelEnd = -2;
    const std::vector<DisplayedSample> got = DisplayOrder(track, movieScale, &end);
    const std::vector<DisplayedSample> want = ModelDisplayOrder(track, movieScale, &modelEnd);
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].sample, want[i].sample) << "round " << round << " frame " << i;
      ASSERT_EQ(got[i].compositionTime, want[i].compositionTime) << "round " << round;
      ASSERT_EQ(got[i].movieTime, want[i].movieTime) << "round " << round;
    }
    ASSERT_EQ(end, modelEnd) << "round " << round;
  }
}

// A screen recording's table: the first sample lasts 40 units in decode
// time, but the second is shown 10 units after it, still before the edit
// starts at 20. The first is never on display inside the edit; the second,
// on display when the edit starts, is shown from its start.
TEST(DisplayOrder, ASampleShownWhollyBeforeTheEditIsNoFrame) {
  TrackBoxes t;
  t.mediaTimeScale = 600;
  t.durations = {40, 10, 20, 20, 20, 20, 20};
  t.compositionOffsets = {0, -30, -20, -20, -20, -20, -20};  // times 0, 10, 30, 50, ...
  t.edits.push_back({120, 20, 0x10000});
  int64_t end = 0;
  const std::vector<DisplayedSample> shown = DisplayOrder(t, 600, &end);
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown[0].sample, 1u);
  EXPECT_EQ(shown[0].movieTime, 0);
  EXPECT_EQ(shown[1].sample, 2u);
  EXPECT_EQ(shown[1].movieTime, 10);
}

// The key a frame is decoded from, found by walking back from the frame.
int ModelStartKey(const std::vector<int>& keys, const std::vector<int64_t>& pts, int sample,
                  int64_t framePts) {
  auto it = std::upper_bound(keys.begin(), keys.end(), sample);
  while (it != keys.begin() && pts[size_t(*std::prev(it))] > framePts) --it;
  return it == keys.begin() ? 0 : *std::prev(it);
}

TEST(KeyFinderModel, EveryStartKeyIsTheModelsKey) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    const int n = std::uniform_int_distribution<int>(0, 80)(rng);
    std::vector<int64_t> pts(static_cast<size_t>(n));
    std::vector<int> keys;
    std::vector<int64_t> keyPts;
    // Presentation times in decode order, reordered in places (B-frames,
    // open GOPs) or at random.
    const bool shuffled = round % 3 == 0;
    for (int i = 0; i < n; ++i) {
      pts[size_t(i)] = shuffled ? std::uniform_int_distribution<int64_t>(-50, 50)(rng)
                                : int64_t(i) * 10 + std::uniform_int_distribution<int>(-25, 25)(rng);
      if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) {
        keys.push_back(i);
        keyPts.push_back(pts[size_t(i)]);
      }
    }
    const KeyFinder finder(keys, keyPts);
    for (int s = 0; s < n; ++s) {
      for (int64_t p : {pts[size_t(s)], pts[size_t(s)] - 7, int64_t{-1000}, int64_t{1000}}) {
        ASSERT_EQ(finder.StartKey(s, p), ModelStartKey(keys, pts, s, p))
            << "round " << round << " sample " << s << " pts " << p;
      }
      int before = s - 1;
      while (before > 0 && !std::binary_search(keys.begin(), keys.end(), before)) --before;
      ASSERT_EQ(finder.KeyBefore(s), std::max(before, 0)) << "round " << round << " sample " << s;
    }
  }
}

// Missing pts filled by looking forward from each packet, and for the last
// reference picture at every other packet.
void ModelFillMissingPts(std::vector<int64_t>& pts, const std::vector<int64_t>& dts,
                         const std::vector<int64_t>& durations) {
  for (size_t i = 0; i < pts.size(); ++i) {
    if (pts[i] != AV_NOPTS_VALUE) continue;
    for (size_t j = i + 1; j < pts.size() && pts[i] == AV_NOPTS_VALUE; ++j)
      if (dts[j] != AV_NOPTS_VALUE && (pts[j] == AV_NOPTS_VALUE || pts[j] != dts[j])) pts[i] = dts[j];
    if (pts[i] == AV_NOPTS_VALUE && dts[i] != AV_NOPTS_VALUE) {
      int64_t latest = AV_NOPTS_VALUE;
      for (size_t j = 0; j < pts.size(); ++j)
        if (j != i && pts[j] != AV_NOPTS_VALUE) latest = std::max(latest, pts[j]);
      pts[i] = latest != AV_NOPTS_VALUE && latest >= dts[i]
                   ? SatAdd(latest, std::max<int64_t>(durations[i], 1))
                   : dts[i];
    }
  }
}

TEST(FillMissingPtsModel, EveryFilledPtsIsTheModels) {
  std::mt19937 rng(11);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 3000; ++round) {
    const size_t n = size_t(pick(0, 40));
    std::vector<int64_t> pts(n), dts(n), durations(n);
    for (size_t i = 0; i < n; ++i) {
      dts[i] = pick(0, 5) == 0 ? AV_NOPTS_VALUE : int64_t(i) * 10;
      switch (pick(0, 3)) {
        case 0: pts[i] = AV_NOPTS_VALUE; break;       // left out
        case 1: pts[i] = dts[i]; break;               // a B picture
        default: pts[i] = int64_t(i) * 10 + pick(-30, 30);
      }
      durations[i] = pick(-1, 12);
    }
    std::vector<int64_t> want = pts;
    ModelFillMissingPts(want, dts, durations);
    FillMissingPts(pts, dts, durations);
    ASSERT_EQ(pts, want) << "round " << round;
  }
}

}  // namespace
}  // namespace mh::media
