#include "platform/media/boxes/BoxReader.h"

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/media/FourCC.h"
#include "platform/media/boxes/BoxBytes.h"
#include "platform/media/boxes/BoxFragments.h"
#include "platform/media/Saturating.h"

namespace mh::media {
namespace {

using boxes::Bytes;
using boxes::ForEachBox;
using boxes::kMaxMovieBox;
using boxes::Rescale;

// Sample tables are expanded per sample; more samples than this (46 hours at
// 60 frames per second) is damage too, and would cost gigabytes.
constexpr uint64_t kMaxSamples = 10'000'000;
// Tracks past this many are not read (libavformat makes no more streams).
constexpr size_t kMaxTracks = 1000;

void ReadVideoExtensions(Bytes entry, TrackBoxes& t) {
  // Sample entry header (16 bytes with size and format) plus the 70 bytes of
  // the video description come before the extension boxes.
  constexpr size_t kExtensions = 86 - 8;
  ForEachBox(entry.Sub(kExtensions, entry.size()), [&](uint32_t type, Bytes b) {
    if (type == FourCC("fiel") && b.Has(0, 2)) {
      t.hasFiel = true;
      t.fielCount = b.U8(0);
      t.fielDetail = b.U8(1);
    } else if (type == FourCC("sgbt") && b.Has(0, 1)) {
      t.significantBits = b.U8(0);
    } else if (type == FourCC("colr") && b.Has(0, 10)) {
      const uint32_t kind = b.U32(0);
      if (kind == FourCC("nclc") || kind == FourCC("nclx")) {
        t.hasColor = true;
        t.colorPrimaries = b.U16(4);
        t.colorTransfer = b.U16(6);
        t.colorMatrix = b.U16(8);
        t.colorFullRange = kind == FourCC("nclx") && (b.U8(10) & 0x80) != 0;
      }
    } else if (type == FourCC("clap") && b.Has(0, 32)) {
      CleanAperture c;
      int32_t* f[] = {&c.widthN, &c.widthD, &c.heightN, &c.heightD,
                      &c.horizOffN, &c.horizOffD, &c.vertOffN, &c.vertOffD};
      for (size_t i = 0; i < 8; ++i) *f[i] = static_cast<int32_t>(b.U32(4 * i));
      if (c.widthD > 0 && c.heightD > 0 && c.horizOffD > 0 && c.vertOffD > 0 && c.widthN > 0 &&
          c.heightN > 0)
        t.clap = c;
    }
  });
}

void ReadSampleDescriptions(Bytes stsd, TrackBoxes& t) {
  t.sampleDescriptions = stsd.U32(4);
  if (t.sampleDescriptions == 0 || !stsd.Has(8, 8)) return;
  const uint32_t size = stsd.U32(8);
  if (size < 16 || !stsd.Has(8, size)) return;
  Bytes entry = stsd.Sub(8 + 8, size - 8);  // from the reserved bytes on
  t.sampleFormat = stsd.U32(12);
  if (t.handler == FourCC("vide") && entry.size() >= 86 - 8) ReadVideoExtensions(entry, t);
}

// Expands a run-length table ('stts', 'ctts': pairs of a sample count and a
// value) into one value per sample, at most kMaxSamples in all: a run that
// would pass that is damage, and it and what follows are dropped.
// Entries past `samples` (the track's sample count, when known) describe no
// sample and are not expanded.
template <typename T>
void ExpandRuns(Bytes b, uint64_t samples, std::vector<T>& out) {
  const uint32_t entries = b.U32(4);
  for (uint32_t i = 0; i < entries && b.Has(8 + 8 * size_t(i), 8) && out.size() < samples; ++i) {
    const uint64_t n = b.U32(8 + 8 * size_t(i));
    // 'ctts' offsets of version 0 are unsigned on paper, but writers store
    // negative ones there too; both versions are read as signed.
    const T value = static_cast<T>(b.U32(12 + 8 * size_t(i)));
    if (n > kMaxSamples - out.size()) return;
    out.insert(out.end(), static_cast<size_t>(std::min(n, samples - out.size())), value);
  }
}

void ReadSyncSamples(Bytes b, TrackBoxes& t) {
  t.hasSyncTable = true;
  const uint32_t n = b.U32(4);
  for (uint32_t i = 0; i < n && b.Has(8 + 4 * size_t(i), 4) && i < kMaxSamples; ++i)
    t.syncSamples.push_back(b.U32(8 + 4 * size_t(i)));
}

void ReadEditList(Bytes b, TrackBoxes& t) {
  const int version = b.U8(0);
  const uint32_t count = b.U32(4);
  const size_t entrySize = version == 1 ? 20 : 12;
  for (uint32_t i = 0; i < count && i < kMaxSamples && b.Has(8 + entrySize * i, entrySize); ++i) {
    const size_t o = 8 + entrySize * i;
    EditEntry e;
    if (version == 1) {
      e.segmentDuration = static_cast<int64_t>(b.U64(o));
      e.mediaTime = static_cast<int64_t>(b.U64(o + 8));
      e.mediaRate = static_cast<int32_t>(b.U32(o + 16));
    } else {
      e.segmentDuration = b.U32(o);
      e.mediaTime = static_cast<int32_t>(b.U32(o + 4));
      e.mediaRate = static_cast<int32_t>(b.U32(o + 8));
    }
    t.edits.push_back(e);
  }
}

TrackBoxes ReadTrack(Bytes trak) {
  TrackBoxes t;
  Bytes stsd, stts, ctts, stss;
  ForEachBox(trak, [&](uint32_t type, Bytes b) {
    if (type == FourCC("tkhd")) {
      t.enabled = (b.U32(0) & 1) != 0;
      t.trackId = b.U8(0) == 1 ? b.U32(20) : b.U32(12);
    } else if (type == FourCC("edts")) {
      ForEachBox(b, [&](uint32_t et, Bytes eb) {
        if (et == FourCC("elst") && t.edits.empty()) ReadEditList(eb, t);
      });
    } else if (type == FourCC("mdia")) {
      ForEachBox(b, [&](uint32_t mt, Bytes mb) {
        if (mt == FourCC("mdhd")) {
          if (mb.U8(0) == 1) {
            t.mediaTimeScale = mb.U32(20);
            t.mediaDuration = mb.U64(24);
          } else {
            t.mediaTimeScale = mb.U32(12);
            t.mediaDuration = mb.U32(16);
          }
        } else if (mt == FourCC("hdlr")) {
          t.handler = mb.U32(8);
        } else if (mt == FourCC("minf")) {
          ForEachBox(mb, [&](uint32_t it, Bytes ib) {
            if (it != FourCC("stbl")) return;
            ForEachBox(ib, [&](uint32_t st, Bytes sb) {
              Bytes* table = st == FourCC("stsd")   ? &stsd
                             : st == FourCC("stts") ? &stts
                             : st == FourCC("ctts") ? &ctts
                             : st == FourCC("stss") ? &stss
                                                    : nullptr;
              if (table && !table->size()) *table = sb;
              // 'stz2' (compact sizes) counts its samples at the same place.
              if (st == FourCC("stsz") || st == FourCC("stz2"))
                t.sampleCount = static_cast<uint32_t>(std::min<uint64_t>(sb.U32(8), kMaxSamples));
            });
          });
        }
      });
    }
  });
  // The handler is known only once 'mdia' is read; the description and the
  // tables depend on it. Only video timing is read per sample (an audio
  // track's tables can count a sample per audio frame).
  if (stsd.size()) ReadSampleDescriptions(stsd, t);
  if (t.handler == FourCC("vide")) {
    // Without a sample size table the track has no samples a demuxer hands
    // out, and its timing is not needed.
    const uint64_t samples = t.sampleCount;
    if (stts.size()) ExpandRuns(stts, samples, t.durations);
    if (ctts.size()) ExpandRuns(ctts, samples, t.compositionOffsets);
    if (stss.size()) ReadSyncSamples(stss, t);
  }
  return t;
}

void ReadMovieExtends(Bytes mvex, MovieBoxes& movie) {
  movie.fragmented = true;
  ForEachBox(mvex, [&](uint32_t type, Bytes b) {
    if (type != FourCC("trex") || !b.Has(0, 24) || movie.trackExtends.size() >= kMaxTracks) return;
    movie.trackExtends.push_back({b.U32(4), b.U32(12), b.U32(16), b.U32(20)});
  });
}

MovieBoxes ReadMovie(Bytes moov) {
  MovieBoxes movie;
  ForEachBox(moov, [&](uint32_t t, Bytes b) {
    if (t == FourCC("mvhd")) {
      if (b.U8(0) == 1) {
        movie.movieTimeScale = b.U32(20);
        movie.movieDuration = b.U64(24);
      } else {
        movie.movieTimeScale = b.U32(12);
        movie.movieDuration = b.U32(16);
      }
    } else if (t == FourCC("trak") && movie.tracks.size() < kMaxTracks) {
      movie.tracks.push_back(ReadTrack(b));
    } else if (t == FourCC("mvex")) {
      ReadMovieExtends(b, movie);
    }
  });
  return movie;
}

}  // namespace

std::optional<MovieBoxes> ReadMovieBoxes(const ReadAt& read, uint64_t fileSize) {
  // The top-level boxes are walked by their sizes; only the movie box is read.
  uint64_t offset = 0;
  while (offset < fileSize && fileSize - offset >= 8) {
    uint8_t h[16];
    if (read(offset, h, 8) != 8) return std::nullopt;
    uint64_t size = Bytes(h, 8).U32(0);
    const uint32_t type = Bytes(h, 8).U32(4);
    uint64_t header = 8;
    if (size == 1) {
      if (fileSize - offset < 16 || read(offset + 8, h + 8, 8) != 8) return std::nullopt;
      size = Bytes(h, 16).U64(8);
      header = 16;
    } else if (size == 0) {
      size = fileSize - offset;  // the rest of the file is one box
    }
    if (size < header || size > fileSize - offset) return std::nullopt;
    if (type != FourCC("moov")) {
      offset += size;
      continue;
    }
    const uint64_t payload = size - header;
    if (payload > kMaxMovieBox) return std::nullopt;
    std::vector<uint8_t> data(static_cast<size_t>(payload));
    if (!data.empty() &&
        read(offset + header, data.data(), data.size()) != static_cast<int64_t>(data.size()))
      return std::nullopt;
    MovieBoxes movie = ReadMovie(Bytes(data.data(), data.size()));
    if (movie.movieTimeScale == 0) return std::nullopt;
    if (movie.fragmented) AddFragmentTiming(movie, ReadFragments(read, fileSize, movie));
    return movie;
  }
  return std::nullopt;
}

std::optional<MovieBoxes> ReadMovieBoxesFromDescriptor(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  const ReadAt read = [fd](uint64_t offset, uint8_t* data, size_t size) -> int64_t {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return -1;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
  };
  return ReadMovieBoxes(read, static_cast<uint64_t>(st.st_size));
}

std::optional<MovieBoxes> ReadMovieBoxesAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<MovieBoxes> boxes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) boxes = ReadMovieBoxesFromDescriptor(fd);
  ::close(fd);
  return boxes;
}

std::optional<MovieBoxes> ReadMovieBoxes(const uint8_t* data, size_t size) {
  const ReadAt read = [data, size](uint64_t offset, uint8_t* out, size_t n) -> int64_t {
    if (offset >= size) return 0;
    const size_t have = std::min<uint64_t>(n, size - offset);
    if (have) std::memcpy(out, data + offset, have);
    return static_cast<int64_t>(have);
  };
  return ReadMovieBoxes(read, size);
}

std::optional<ApertureCrop> CropForAperture(const CleanAperture& c, int width, int height) {
  if (width <= 0 || height <= 0 || c.widthD <= 0 || c.heightD <= 0 || c.horizOffD <= 0 ||
      c.vertOffD <= 0)
    return std::nullopt;
  // The fields are whatever 32-bit fractions the file holds: the sums are made
  // in double, where they cannot overflow, and range-checked before they
  // become pixel counts.
  const double w = std::round(double(c.widthN) / c.widthD);
  const double h = std::round(double(c.heightN) / c.heightD);
  if (!(w >= 1 && w <= width && h >= 1 && h <= height)) return std::nullopt;
  if (w == width && h == height) return std::nullopt;
  const double left = std::round((width - w) / 2 + double(c.horizOffN) / c.horizOffD);
  const double top = std::round((height - h) / 2 + double(c.vertOffN) / c.vertOffD);
  if (!(left >= 0 && left <= width - w && top >= 0 && top <= height - h)) return std::nullopt;
  ApertureCrop crop;
  crop.left = static_cast<int>(left);
  crop.top = static_cast<int>(top);
  crop.right = width - static_cast<int>(w) - crop.left;
  crop.bottom = height - static_cast<int>(h) - crop.top;
  return crop;
}

namespace {

// The samples no edit has shown yet, in the order of their composition start,
// with the latest stop among them per node of a tree over that order. An edit
// takes out exactly the samples it shows: those starting before its media end
// (a prefix of the order) that stop after its media time. Every node entered
// either holds such a sample or lies on the prefix's boundary, so an edit
// costs O((shown + 1) log n), and an edit list of any length over a table of
// any size stays near-linear.
class UnshownSamples {
 public:
  explicit UnshownSamples(const std::vector<int64_t>& stops) {
    while (leaves_ < stops.size()) leaves_ *= 2;
    maxStop_.assign(2 * leaves_, kTimeMin);
    for (size_t i = 0; i < stops.size(); ++i) maxStop_[leaves_ + i] = stops[i];
    for (size_t n = leaves_ - 1; n >= 1; --n)
      maxStop_[n] = std::max(maxStop_[2 * n], maxStop_[2 * n + 1]);
  }
  // Calls take(position) for every sample left among the first `end` positions
  // that stops after `after`, in position order, and removes it.
  template <typename Take>
  void TakeStoppingAfter(size_t end, int64_t after, Take&& take) {
    Walk(1, 0, leaves_, end, after, take);
  }

 private:
  template <typename Take>
  void Walk(size_t node, size_t lo, size_t hi, size_t end, int64_t after, Take& take) {
    if (lo >= end || maxStop_[node] <= after) return;
    if (hi - lo == 1) {
      take(lo);
      maxStop_[node] = kTimeMin;
      return;
    }
    const size_t mid = (lo + hi) / 2;
    Walk(2 * node, lo, mid, end, after, take);
    Walk(2 * node + 1, mid, hi, end, after, take);
    maxStop_[node] = std::max(maxStop_[2 * node], maxStop_[2 * node + 1]);
  }

  size_t leaves_ = 1;
  std::vector<int64_t> maxStop_;
};

}  // namespace

std::vector<DisplayedSample> DisplayOrder(const TrackBoxes& track, uint32_t movieTimeScale,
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

  // Samples by composition start (then decode order), with their stops.
  std::vector<uint32_t> byStart(count);
  for (size_t i = 0; i < count; ++i) byStart[i] = static_cast<uint32_t>(i);
  std::sort(byStart.begin(), byStart.end(),
            [&](uint32_t a, uint32_t b) { return cts[a] != cts[b] ? cts[a] < cts[b] : a < b; });
  std::vector<int64_t> starts(count), stops(count);
  for (size_t p = 0; p < count; ++p) starts[p] = cts[byStart[p]];
  // A sample is on display until the next one in composition order starts
  // (its decode duration says nothing of that once samples are reordered);
  // the last one for its duration.
  for (size_t p = count; p-- > 0;) {
    const int64_t own = starts[p] + std::max<int64_t>(dur[byStart[p]], 1);
    if (p + 1 == count) stops[p] = own;
    else if (starts[p + 1] > starts[p]) stops[p] = starts[p + 1];
    else stops[p] = stops[p + 1];
  }
  UnshownSamples unshown(stops);

  std::vector<EditEntry> edits = track.edits;
  if (edits.empty()) edits.push_back({0, 0, 0x10000});  // the whole media from time 0

  struct Shown {
    DisplayedSample s;
    int64_t end;
    size_t edit;
  };
  std::vector<Shown> shown;
  int64_t movieStart = 0;
  for (size_t k = 0; k < edits.size(); ++k) {
    const EditEntry& e = edits[k];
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
    // A sample is shown by the first edit whose media range its display
    // interval overlaps: it starts before the range's end and stops after its
    // start.
    const size_t before = static_cast<size_t>(
        std::lower_bound(starts.begin(), starts.end(), mediaEnd) - starts.begin());
    unshown.TakeStoppingAfter(before, e.mediaTime, [&](size_t p) {
      const uint32_t i = byStart[p];
      const int64_t start = cts[i];
      const int64_t t = SatAdd(movieStart, Rescale(std::max(start, e.mediaTime) - e.mediaTime,
                                                   movieTimeScale, mediaScale));
      const int64_t end =
          SatAdd(movieStart, Rescale(std::min(start + dur[i], mediaEnd) - e.mediaTime,
                                     movieTimeScale, mediaScale));
      shown.push_back({{i, start, t}, std::max(end, t), k});
    });
    movieStart = SatAdd(movieStart, segment);
  }
  // Display order; samples shown at the same time in the order of their
  // composition time, then of their edits, then of decoding.
  std::sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) {
    if (a.s.movieTime != b.s.movieTime) return a.s.movieTime < b.s.movieTime;
    if (a.s.compositionTime != b.s.compositionTime)
      return a.s.compositionTime < b.s.compositionTime;
    if (a.edit != b.edit) return a.edit < b.edit;
    return a.s.sample < b.s.sample;
  });
  std::vector<DisplayedSample> result;
  result.reserve(shown.size());
  for (const Shown& s : shown) result.push_back(s.s);
  if (endTime) *endTime = shown.empty() ? 0 : shown.back().end;
  return result;
}

}  // namespace mh::media
