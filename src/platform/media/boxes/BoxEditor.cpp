#include "platform/media/boxes/BoxEditor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "platform/media/FFmpegCompat.h"
#include "platform/media/FileBytes.h"
#include "platform/media/FourCC.h"
#include "platform/media/boxes/BoxBytes.h"
#include "platform/media/boxes/BoxReader.h"

namespace mh::media {

using boxes::Bytes;
using boxes::ForEachBox;
using boxes::kMaxMovieBox;

// A box of the tree. A leaf keeps its payload as read; a container keeps its
// children and, in `data`, whatever bytes followed its last whole child.
struct MovieBox::Node {
  uint32_t type = 0;
  bool container = false;
  std::vector<uint8_t> data;
  std::vector<Node> children;
};

namespace {

using Node = MovieBox::Node;

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// More boxes than this in one movie box, or at the top level of one file, is
// damage: real movies have a few dozen per track.
constexpr size_t kMaxBoxes = 1 << 20;
// Media data is copied through a buffer of this size.
constexpr size_t kCopyBlock = 1 << 20;

// The containers the editor descends into, each under the one parent it has
// in a movie box (0: the top level); everything else is a leaf. Parsing by
// parent keeps the depth of the tree fixed whatever the file says.
bool IsContainer(uint32_t parent, uint32_t type) {
  static constexpr struct {
    uint32_t parent, type;
  } kContainers[] = {
      {0, FourCC("moov")},              {FourCC("moov"), FourCC("trak")}, {FourCC("trak"), FourCC("edts")},
      {FourCC("trak"), FourCC("mdia")}, {FourCC("trak"), FourCC("tref")},
      {FourCC("mdia"), FourCC("minf")}, {FourCC("minf"), FourCC("stbl")},
  };
  for (const auto& c : kContainers)
    if (c.parent == parent && c.type == type) return true;
  return false;
}

std::vector<uint8_t> Copy(Bytes b) {
  return b.size() ? std::vector<uint8_t>(b.data(), b.data() + b.size()) : std::vector<uint8_t>{};
}

// Fills `n` (whose type is set) from its payload. False past kMaxBoxes.
bool ParseChildren(Bytes payload, Node& n, size_t* boxes) {
  bool ok = true;
  const size_t end = ForEachBox(payload, [&](uint32_t type, Bytes b) {
    if (!ok || ++*boxes > kMaxBoxes) {
      ok = false;
      return;
    }
    Node c;
    c.type = type;
    if (IsContainer(n.type, type)) {
      c.container = true;
      ok = ParseChildren(b, c, boxes);
    } else {
      c.data = Copy(b);
    }
    n.children.push_back(std::move(c));
  });
  n.data = Copy(payload.Sub(end, payload.size()));
  return ok;
}

// Parses one whole box filling `box`, as a child of a box of type `parent`.
int ParseWholeBox(std::span<const uint8_t> box, uint32_t parent, Node* out) {
  const Bytes b(box.data(), box.size());
  int boxesSeen = 0;
  Node n;
  Bytes payload;
  const size_t end = ForEachBox(b, [&](uint32_t type, Bytes p) {
    if (++boxesSeen == 1) {
      n.type = type;
      payload = p;
    }
  });
  if (boxesSeen != 1 || end != b.size()) return AVERROR_INVALIDDATA;
  size_t count = 1;
  if (IsContainer(parent, n.type)) {
    n.container = true;
    if (!ParseChildren(payload, n, &count)) return AVERROR_INVALIDDATA;
  } else {
    n.data = Copy(payload);
  }
  *out = std::move(n);
  return 0;
}

uint64_t BoxSize(const Node& n);

uint64_t PayloadSize(const Node& n) {
  uint64_t size = n.data.size();
  if (n.container)
    for (const Node& c : n.children) size += BoxSize(c);
  return size;
}

uint64_t BoxSize(const Node& n) {
  const uint64_t payload = PayloadSize(n);
  return payload + 8 <= kMax32 ? payload + 8 : payload + 16;
}

void Append32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out.insert(out.end(), b, b + 4);
}

void Append64(std::vector<uint8_t>& out, uint64_t v) {
  Append32(out, uint32_t(v >> 32));
  Append32(out, uint32_t(v));
}

void Put32(std::vector<uint8_t>& d, size_t off, uint32_t v) {
  d[off] = uint8_t(v >> 24);
  d[off + 1] = uint8_t(v >> 16);
  d[off + 2] = uint8_t(v >> 8);
  d[off + 3] = uint8_t(v);
}

void Put64(std::vector<uint8_t>& d, size_t off, uint64_t v) {
  Put32(d, off, uint32_t(v >> 32));
  Put32(d, off + 4, uint32_t(v));
}

// A box header for a payload of `payload` bytes.
void AppendHeader(std::vector<uint8_t>& out, uint32_t type, uint64_t payload) {
  if (payload + 8 <= kMax32) {
    Append32(out, uint32_t(payload + 8));
    Append32(out, type);
  } else {
    Append32(out, 1);
    Append32(out, type);
    Append64(out, payload + 16);
  }
}

void Write(const Node& n, std::vector<uint8_t>& out) {
  AppendHeader(out, n.type, PayloadSize(n));
  if (n.container)
    for (const Node& c : n.children) Write(c, out);
  out.insert(out.end(), n.data.begin(), n.data.end());
}

Node* Child(Node& n, uint32_t type) {
  for (Node& c : n.children)
    if (c.type == type) return &c;
  return nullptr;
}

const Node* Child(const Node& n, uint32_t type) {
  for (const Node& c : n.children)
    if (c.type == type) return &c;
  return nullptr;
}

template <typename N>
N* Path(N* n, std::initializer_list<uint32_t> types) {
  for (uint32_t t : types) {
    if (!n) return nullptr;
    n = Child(*n, t);
  }
  return n;
}

Bytes View(const std::vector<uint8_t>& d) { return Bytes(d.data(), d.size()); }

// The fields of a movie header ('mvhd') or track header ('tkhd') the editor
// uses. Both start with version and flags, creation and modification times;
// then the time scale (mvhd) or track id and a reserved word (tkhd), then the
// duration. Version 1 widens the times and the duration to 64 bits.
struct HeaderLayout {
  size_t durationV0;  // offset of the duration in version 0
  size_t sizeV0, sizeV1;
};
constexpr HeaderLayout kMovieHeader{16, 100, 112};
constexpr HeaderLayout kTrackHeader{20, 84, 96};

bool HeaderValid(const Node* n, const HeaderLayout& l) {
  if (!n || n->container) return false;
  const Bytes b = View(n->data);
  const int version = b.U8(0);
  return (version == 0 && b.size() >= l.sizeV0) || (version == 1 && b.size() >= l.sizeV1);
}

// The 32-bit field at `offV0` in version 0 that lies between the times and
// the duration: 8 bytes later in version 1. Header must be valid.
size_t FieldOffset(const Node& n, size_t offV0) { return n.data[0] == 1 ? offV0 + 8 : offV0; }

uint64_t HeaderDuration(const Node& n, const HeaderLayout& l) {
  const Bytes b = View(n.data);
  return n.data[0] == 1 ? b.U64(l.durationV0 + 8) : b.U32(l.durationV0);
}

// Sets the duration, turning a version 0 header into version 1 when the
// value needs 64 bits.
void SetHeaderDuration(Node& n, const HeaderLayout& l, uint64_t value) {
  std::vector<uint8_t>& d = n.data;
  if (d[0] == 1) return Put64(d, l.durationV0 + 8, value);
  if (value <= kMax32) return Put32(d, l.durationV0, uint32_t(value));
  const Bytes b = View(d);
  std::vector<uint8_t> v;
  v.reserve(d.size() + 12);
  v.push_back(1);
  v.insert(v.end(), d.begin() + 1, d.begin() + 4);
  Append64(v, b.U32(4));
  Append64(v, b.U32(8));
  v.insert(v.end(), d.begin() + 12, d.begin() + ptrdiff_t(l.durationV0));
  Append64(v, value);
  v.insert(v.end(), d.begin() + ptrdiff_t(l.durationV0 + 4), d.end());
  d = std::move(v);
}

uint32_t MovieTimeScale(const Node& mvhd) { return View(mvhd.data).U32(FieldOffset(mvhd, 12)); }
uint32_t TrackId(const Node& tkhd) { return View(tkhd.data).U32(FieldOffset(tkhd, 12)); }
// 'mvhd' next_track_ID, the last field: after the duration, so 12 bytes later
// in version 1.
size_t NextTrackIdOffset(const Node& mvhd) { return mvhd.data[0] == 1 ? 108 : 96; }

// Whether `n` is a usable movie box root.
bool MovieHeaderValid(const Node& root) {
  const Node* mvhd = Child(root, FourCC("mvhd"));
  return HeaderValid(mvhd, kMovieHeader) && MovieTimeScale(*mvhd) != 0;
}

// Moves one offset; false when no move covers it.
bool MoveOffset(uint64_t offset, std::span<const DataMove> sorted, uint64_t* out) {
  auto it = std::upper_bound(sorted.begin(), sorted.end(), offset,
                             [](uint64_t o, const DataMove& m) { return o < m.from; });
  if (it == sorted.begin()) return false;
  const DataMove& m = *--it;
  const uint64_t delta = offset - m.from;
  if (delta > m.size || m.to > kMaxOffset - delta) return false;
  *out = m.to + delta;
  return true;
}

std::vector<DataMove> Sorted(std::span<const DataMove> moves) {
  std::vector<DataMove> sorted(moves.begin(), moves.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const DataMove& a, const DataMove& b) { return a.from < b.from; });
  return sorted;
}

int MoveTrackOffsets(Node& trak, std::span<const DataMove> sorted) {
  Node* stbl = Path(&trak, {FourCC("mdia"), FourCC("minf"), FourCC("stbl")});
  if (!stbl) return AVERROR_INVALIDDATA;
  int tables = 0;
  for (Node& t : stbl->children) {
    const bool wide = t.type == FourCC("co64");
    if (t.type != FourCC("stco") && !wide) continue;
    ++tables;
    const Bytes b = View(t.data);
    const size_t entry = wide ? 8 : 4;
    if (!b.Has(0, 8)) return AVERROR_INVALIDDATA;
    const uint32_t count = b.U32(4);
    if (count > (b.size() - 8) / entry) return AVERROR_INVALIDDATA;
    std::vector<uint64_t> moved(count);
    bool needs64 = wide;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t at = 8 + entry * i;
      const uint64_t offset = wide ? b.U64(at) : b.U32(at);
      if (!MoveOffset(offset, sorted, &moved[i])) return AVERROR_INVALIDDATA;
      needs64 |= moved[i] > kMax32;
    }
    std::vector<uint8_t> d(t.data.begin(), t.data.begin() + 4);  // version and flags
    d.reserve(8 + size_t(count) * (needs64 ? 8 : 4));
    Append32(d, count);
    for (uint64_t o : moved) needs64 ? Append64(d, o) : Append32(d, uint32_t(o));
    t.type = needs64 ? FourCC("co64") : FourCC("stco");
    t.data = std::move(d);
  }
  return tables == 1 ? 0 : AVERROR_INVALIDDATA;
}

// One segment of an edit list.
struct Edit {
  uint64_t duration;  // in the movie's time scale
  int64_t mediaTime;  // -1: an empty segment
  uint32_t rate;
};

// The segments of an edit list; false for a damaged one.
bool ReadEdits(const Node& elst, std::vector<Edit>* out) {
  const Bytes b = View(elst.data);
  const int version = b.U8(0);
  if (version > 1 || !b.Has(0, 8)) return false;
  const size_t entry = version == 1 ? 20 : 12;
  const uint32_t count = b.U32(4);
  if (count > (b.size() - 8) / entry) return false;
  out->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t o = 8 + entry * i;
    (*out)[i] = {version == 1 ? b.U64(o) : b.U32(o),
                 version == 1 ? int64_t(b.U64(o + 8)) : int64_t(int32_t(b.U32(o + 4))),
                 b.U32(o + (version == 1 ? 16 : 8))};
  }
  return true;
}

// Writes `edits` over the segments of `elst`, keeping its flags: in 64-bit
// fields (version 1) when `wide` or when a value needs them.
void WriteEdits(Node& elst, std::span<const Edit> edits, bool wide) {
  for (const Edit& e : edits)
    wide |= e.duration > kMax32 || e.mediaTime < std::numeric_limits<int32_t>::min() ||
            e.mediaTime > std::numeric_limits<int32_t>::max();
  std::vector<uint8_t> d;
  d.push_back(wide ? 1 : 0);
  d.insert(d.end(), elst.data.begin() + 1, elst.data.begin() + 4);
  Append32(d, uint32_t(edits.size()));
  for (const Edit& e : edits) {
    if (wide) {
      Append64(d, e.duration);
      Append64(d, uint64_t(e.mediaTime));
    } else {
      Append32(d, uint32_t(e.duration));
      Append32(d, uint32_t(int32_t(e.mediaTime)));
    }
    Append32(d, e.rate);
  }
  elst.data = std::move(d);
}

// Rescales the segment durations of an edit list from movie time scale
// `from` to `to`, turning version 0 into version 1 when one needs 64 bits.
int RescaleEdits(Node& elst, uint32_t to, uint32_t from) {
  std::vector<Edit> edits;
  if (!ReadEdits(elst, &edits)) return AVERROR_INVALIDDATA;
  for (Edit& e : edits) {
    if (e.duration > kMaxOffset) return AVERROR_INVALIDDATA;
    e.duration = uint64_t(boxes::Rescale(int64_t(e.duration), to, from));
  }
  WriteEdits(elst, edits, elst.data[0] == 1);
  return 0;
}

// Keeps the references of a track box ('tref') to tracks that are added, under
// their new ids. A reference to a donor track that is not added (a chapter
// track, or an id the donor does not have) would, kept as it is, name
// whatever track of this movie has that id: it is dropped, and so are
// reference boxes and a 'tref' left empty.
void RenumberReferences(Node& trak, const std::map<uint32_t, uint32_t>& ids) {
  Node* tref = Child(trak, FourCC("tref"));
  if (!tref) return;
  std::vector<Node> kept;
  for (Node& r : tref->children) {
    const Bytes b = View(r.data);
    std::vector<uint8_t> d;
    for (size_t o = 0; b.Has(o, 4); o += 4) {
      auto it = ids.find(b.U32(o));
      if (it != ids.end()) Append32(d, it->second);
    }
    if (d.empty()) continue;
    r.data = std::move(d);
    kept.push_back(std::move(r));
  }
  tref->children = std::move(kept);
  tref->data.clear();
  if (tref->children.empty())
    trak.children.erase(trak.children.begin() + (tref - trak.children.data()));
}

// Every data reference of the track must say the media is in this file
// (flag 1): chunk offsets into another file cannot be moved.
bool SelfContained(const Node& trak) {
  const Node* dinf = Path(&trak, {FourCC("mdia"), FourCC("minf"), FourCC("dinf")});
  if (!dinf) return true;  // no references: the media is in this file
  bool self = true;
  ForEachBox(View(dinf->data), [&](uint32_t type, Bytes dref) {
    if (type != FourCC("dref")) return;
    const uint32_t count = dref.U32(4);
    uint32_t seen = 0;
    ForEachBox(dref.Sub(8, dref.size()), [&](uint32_t, Bytes entry) {
      if (seen++ < count && (entry.U32(0) & 1) == 0) self = false;
    });
  });
  return self;
}

Node* VideoTrack(Node& root) {
  for (Node& t : root.children) {
    if (t.type != FourCC("trak")) continue;
    const Node* hdlr = Path(&t, {FourCC("mdia"), FourCC("hdlr")});
    if (hdlr && !hdlr->container && View(hdlr->data).U32(8) == FourCC("vide")) return &t;
  }
  return nullptr;
}

void SplitSoundChunks(Node& trak);  // below, with the other table builders

// Sample entry header (size, format, 6 reserved bytes, data reference index)
// and the 70 bytes of the video description come before the extension boxes.
constexpr size_t kVideoExtensions = 86;

}  // namespace

int MoveChunkOffsets(std::span<const uint8_t> trak, std::span<const DataMove> moves,
                     std::vector<uint8_t>* out) {
  Node n;
  int status = ParseWholeBox(trak, FourCC("moov"), &n);
  if (status < 0) return status;
  if (n.type != FourCC("trak")) return AVERROR_INVALIDDATA;
  if ((status = MoveTrackOffsets(n, Sorted(moves))) < 0) return status;
  out->clear();
  Write(n, *out);
  return 0;
}

int ScanTopLevelBoxes(uint64_t fileSize, const ReadAtFn& read,
                      const std::function<void(const TopLevelBox&)>& fn) {
  uint64_t offset = 0;
  size_t count = 0;
  while (offset < fileSize) {
    if (fileSize - offset < 8 || ++count > kMaxBoxes) return AVERROR_INVALIDDATA;
    uint8_t h[16];
    int status = read(offset, h, 8);
    if (status < 0) return status;
    TopLevelBox box;
    box.offset = offset;
    box.type = Bytes(h, 8).U32(4);
    box.header = 8;
    box.size = Bytes(h, 8).U32(0);
    if (box.size == 1) {
      if (fileSize - offset < 16) return AVERROR_INVALIDDATA;
      if ((status = read(offset + 8, h + 8, 8)) < 0) return status;
      box.size = Bytes(h, 16).U64(8);
      box.header = 16;
    } else if (box.size == 0) {
      box.size = fileSize - offset;
      box.toEnd = true;
    }
    if (box.size < box.header || box.size > fileSize - offset) return AVERROR_INVALIDDATA;
    fn(box);
    offset += box.size;
  }
  return 0;
}

MovieBox::MovieBox() = default;
MovieBox::~MovieBox() = default;
MovieBox::MovieBox(MovieBox&&) noexcept = default;
MovieBox& MovieBox::operator=(MovieBox&&) noexcept = default;

int MovieBox::Parse(std::span<const uint8_t> box, MovieBox* out) {
  if (box.size() > kMaxMovieBox + 16) return AVERROR_INVALIDDATA;
  auto root = std::make_unique<Node>();
  const int status = ParseWholeBox(box, 0, root.get());
  if (status < 0) return status;
  if (root->type != FourCC("moov") || !MovieHeaderValid(*root)) return AVERROR_INVALIDDATA;
  out->root_ = std::move(root);
  out->changed_ = false;
  return 0;
}

std::vector<uint8_t> MovieBox::Serialize() const {
  std::vector<uint8_t> out;
  if (!root_) return out;
  out.reserve(BoxSize(*root_));
  Write(*root_, out);
  return out;
}

int MovieBox::SetVideoSampleExtension(uint32_t type, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxMovieBox) return AVERROR(E2BIG);
  return EditVideoSampleEntry([&](std::vector<uint8_t>* entry) {
    const Bytes whole = View(*entry);
    const Bytes extensions = whole.Sub(kVideoExtensions, whole.size());
    std::vector<uint8_t> e(entry->begin(), entry->begin() + kVideoExtensions);
    const size_t end = ForEachBox(extensions, [&](uint32_t t, Bytes b) {
      if (t == type) return;
      AppendHeader(e, t, b.size());
      e.insert(e.end(), b.data(), b.data() + b.size());
    });
    AppendHeader(e, type, payload.size());
    e.insert(e.end(), payload.begin(), payload.end());
    // Bytes after the last whole box (some writers end the list with a zero
    // word) stay at the end.
    e.insert(e.end(), extensions.data() + end, extensions.data() + extensions.size());
    if (e.size() > kMax32) return AVERROR(E2BIG);
    Put32(e, 0, uint32_t(e.size()));
    *entry = std::move(e);
    return 0;
  });
}

int MovieBox::AddTracks(const MovieBox& donor, std::span<const DataMove> moves) {
  if (!root_ || !donor.root_) return AVERROR(EINVAL);
  const Node& from = *donor.root_;
  if (Child(from, FourCC("mvex"))) return AVERROR_PATCHWELCOME;
  const Node& header = *Child(*root_, FourCC("mvhd"));  // Parse checked it
  const uint32_t scale = MovieTimeScale(header);
  const uint32_t donorScale = MovieTimeScale(*Child(from, FourCC("mvhd")));

  // This movie's tracks: their ids and the longest duration.
  uint64_t maxId = 0, longest = 0;
  size_t lastTrack = 0;
  for (size_t i = 0; i < root_->children.size(); ++i) {
    const Node& t = root_->children[i];
    if (t.type != FourCC("trak")) continue;
    const Node* tkhd = Child(t, FourCC("tkhd"));
    if (!HeaderValid(tkhd, kTrackHeader)) return AVERROR_INVALIDDATA;
    maxId = std::max<uint64_t>(maxId, TrackId(*tkhd));
    longest = std::max(longest, HeaderDuration(*tkhd, kTrackHeader));
    lastTrack = i + 1;
  }
  if (lastTrack == 0) lastTrack = root_->children.size();

  // The donor's tracks, less those its chapter references name.
  std::set<uint32_t> chapters;
  std::vector<const Node*> tracks;
  for (const Node& t : from.children) {
    if (t.type != FourCC("trak")) continue;
    if (!HeaderValid(Child(t, FourCC("tkhd")), kTrackHeader)) return AVERROR_INVALIDDATA;
    tracks.push_back(&t);
    if (const Node* chap = Path(&t, {FourCC("tref"), FourCC("chap")})) {
      const Bytes b = View(chap->data);
      for (size_t o = 0; b.Has(o, 4); o += 4) chapters.insert(b.U32(o));
    }
  }
  std::erase_if(tracks, [&](const Node* t) {
    return chapters.count(TrackId(*Child(*t, FourCC("tkhd")))) != 0;
  });
  if (tracks.empty()) return AVERROR_STREAM_NOT_FOUND;

  const uint32_t declared = View(header.data).U32(NextTrackIdOffset(header));
  // All ones asks readers to search for a free id: it promises nothing.
  uint64_t next = std::max<uint64_t>(maxId + 1, declared == kMax32 ? 0 : declared);
  if (next + tracks.size() >= kMax32) return AVERROR(EOVERFLOW);
  std::map<uint32_t, uint32_t> ids;
  for (const Node* t : tracks) {
    if (!ids.emplace(TrackId(*Child(*t, FourCC("tkhd"))), uint32_t(next)).second)
      return AVERROR_INVALIDDATA;  // two donor tracks of one id: references are ambiguous
    ++next;
  }

  const std::vector<DataMove> sorted = Sorted(moves);
  std::vector<Node> added;
  uint64_t addedSize = 0;
  for (const Node* source : tracks) {
    if (!SelfContained(*source)) return AVERROR_PATCHWELCOME;
    Node t = *source;
    Node& tkhd = *Child(t, FourCC("tkhd"));
    const uint64_t duration = HeaderDuration(tkhd, kTrackHeader);
    if (duration > kMaxOffset) return AVERROR_INVALIDDATA;
    const uint64_t rescaled = uint64_t(boxes::Rescale(int64_t(duration), scale, donorScale));
    Put32(tkhd.data, FieldOffset(tkhd, 12), ids.at(TrackId(tkhd)));
    SetHeaderDuration(tkhd, kTrackHeader, rescaled);
    longest = std::max(longest, rescaled);
    if (Node* edts = Child(t, FourCC("edts"))) {
      for (Node& elst : edts->children) {
        if (elst.type != FourCC("elst")) continue;
        const int status = RescaleEdits(elst, scale, donorScale);
        if (status < 0) return status;
      }
    }
    RenumberReferences(t, ids);
    const int status = MoveTrackOffsets(t, sorted);
    if (status < 0) return status;
    SplitSoundChunks(t);
    addedSize += BoxSize(t);
    added.push_back(std::move(t));
  }

  // The movie header may widen by 12 bytes (version 1).
  if (BoxSize(*root_) + addedSize + 12 > kMaxMovieBox) return AVERROR(E2BIG);
  root_->children.insert(root_->children.begin() + ptrdiff_t(lastTrack),
                         std::make_move_iterator(added.begin()),
                         std::make_move_iterator(added.end()));
  Node& mvhd = *Child(*root_, FourCC("mvhd"));  // found again: the insert moved it
  SetHeaderDuration(mvhd, kMovieHeader, longest);
  Put32(mvhd.data, NextTrackIdOffset(mvhd), uint32_t(next));
  changed_ = true;
  return 0;
}

// Edits that describe the finished movie: its video sample entry, and a
// track (a timecode track) the video track refers to.

int MovieBox::EditVideoSampleEntry(const std::function<int(std::vector<uint8_t>* entry)>& edit) {
  if (!root_) return AVERROR(EINVAL);
  Node* trak = VideoTrack(*root_);
  if (!trak) return AVERROR_STREAM_NOT_FOUND;
  Node* stsd = Path(trak, {FourCC("mdia"), FourCC("minf"), FourCC("stbl"), FourCC("stsd")});
  if (!stsd || stsd->container) return AVERROR_INVALIDDATA;
  const Bytes s = View(stsd->data);
  if (!s.Has(0, 16) || s.U32(4) == 0) return AVERROR_INVALIDDATA;
  const uint32_t entrySize = s.U32(8);
  if (entrySize < kVideoExtensions || !s.Has(8, entrySize)) return AVERROR_INVALIDDATA;
  std::vector<uint8_t> entry(s.data() + 8, s.data() + 8 + entrySize);
  if (const int status = edit(&entry); status < 0) return status;
  std::vector<uint8_t> d(s.data(), s.data() + 8);
  d.insert(d.end(), entry.begin(), entry.end());
  d.insert(d.end(), s.data() + 8 + entrySize, s.data() + s.size());
  if (d == stsd->data) return 0;
  if (BoxSize(*root_) - stsd->data.size() + d.size() > kMaxMovieBox) return AVERROR(E2BIG);
  stsd->data = std::move(d);
  changed_ = true;
  return 0;
}

int MovieBox::AddReferencedTrack(std::span<const uint8_t> trak, uint32_t referenceType, uint32_t* id) {
  if (!root_) return AVERROR(EINVAL);
  Node track;
  int status = ParseWholeBox(trak, FourCC("moov"), &track);
  if (status < 0) return status;
  Node* tkhd = Child(track, FourCC("tkhd"));
  if (track.type != FourCC("trak") || !HeaderValid(tkhd, kTrackHeader)) return AVERROR_INVALIDDATA;
  if (!VideoTrack(*root_)) return AVERROR_STREAM_NOT_FOUND;
  uint64_t maxId = 0, longest = HeaderDuration(*tkhd, kTrackHeader);
  size_t lastTrack = root_->children.size();
  for (size_t i = 0; i < root_->children.size(); ++i) {
    const Node& t = root_->children[i];
    if (t.type != FourCC("trak")) continue;
    const Node* h = Child(t, FourCC("tkhd"));
    if (!HeaderValid(h, kTrackHeader)) return AVERROR_INVALIDDATA;
    maxId = std::max<uint64_t>(maxId, TrackId(*h));
    longest = std::max(longest, HeaderDuration(*h, kTrackHeader));
    lastTrack = i + 1;
  }
  const Node& header = *Child(*root_, FourCC("mvhd"));
  const uint32_t declared = View(header.data).U32(NextTrackIdOffset(header));
  const uint64_t next = std::max<uint64_t>(maxId + 1, declared == kMax32 ? 0 : declared);
  if (next + 1 >= kMax32) return AVERROR(EOVERFLOW);
  Put32(tkhd->data, FieldOffset(*tkhd, 12), uint32_t(next));
  if (BoxSize(*root_) + BoxSize(track) + 32 > kMaxMovieBox) return AVERROR(E2BIG);
  root_->children.insert(root_->children.begin() + ptrdiff_t(lastTrack), std::move(track));

  Node& video = *VideoTrack(*root_);
  Node* tref = Child(video, FourCC("tref"));
  if (!tref) {
    // Before 'mdia', where writers put it.
    Node t;
    t.type = FourCC("tref");
    t.container = true;
    auto at = std::find_if(video.children.begin(), video.children.end(),
                           [](const Node& c) { return c.type == FourCC("mdia"); });
    tref = &*video.children.insert(at, std::move(t));
  }
  Node* reference = Child(*tref, referenceType);
  if (!reference) {
    Node r;
    r.type = referenceType;
    tref->children.push_back(std::move(r));
    reference = &tref->children.back();
  }
  Append32(reference->data, uint32_t(next));

  Node& mvhd = *Child(*root_, FourCC("mvhd"));
  SetHeaderDuration(mvhd, kMovieHeader, longest);
  Put32(mvhd.data, NextTrackIdOffset(mvhd), uint32_t(next + 1));
  changed_ = true;
  *id = uint32_t(next);
  return 0;
}

namespace {

constexpr HeaderLayout kMediaHeader{16, 24, 36};

Node Leaf(uint32_t type, std::vector<uint8_t> data) {
  Node n;
  n.type = type;
  n.data = std::move(data);
  return n;
}

// A full box's version and flags word, then an entry count.
std::vector<uint8_t> TableStart(uint8_t version, uint32_t count) {
  std::vector<uint8_t> d;
  d.reserve(8 + size_t(count) * 4);
  Append32(d, uint32_t(version) << 24);
  Append32(d, count);
  return d;
}

// `table` becomes a chunk offset table of `offsets`: 'co64' when `wide` or
// when an offset needs 64 bits, 'stco' otherwise.
void PutChunkOffsets(Node& table, std::span<const uint64_t> offsets, bool wide = false) {
  wide |= std::any_of(offsets.begin(), offsets.end(), [](uint64_t o) { return o > kMax32; });
  std::vector<uint8_t> d = TableStart(0, uint32_t(offsets.size()));
  for (uint64_t o : offsets) wide ? Append64(d, o) : Append32(d, uint32_t(o));
  table.data = std::move(d);
  table.type = wide ? FourCC("co64") : FourCC("stco");
}

// Runs of equal values as (count, value) pairs.
template <typename Get>
std::vector<uint8_t> RunTable(size_t n, uint8_t version, Get&& value) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = value(i);
    if (!runs.empty() && runs.back().second == v) ++runs.back().first;
    else runs.push_back({1, v});
  }
  std::vector<uint8_t> d = TableStart(version, uint32_t(runs.size()));
  for (const auto& [count, v] : runs) {
    Append32(d, count);
    Append32(d, v);
  }
  return d;
}

struct Tables {
  std::vector<Node> boxes;    // in the order they go after 'stsd'
  uint64_t mediaDuration = 0;
  int64_t firstShown = 0;     // earliest composition time
  int64_t shownEnd = 0;       // latest composition end
};

Tables BuildTables(const TrackFragments& f) {
  const std::vector<FragmentSample>& s = f.samples;
  const size_t n = s.size();
  Tables t;
  t.boxes.push_back(Leaf(FourCC("stts"), RunTable(n, 0, [&](size_t i) { return s[i].duration; })));

  std::vector<int64_t> offsets(n);
  bool anyOffset = false, negative = false;
  int64_t dts = 0;
  t.firstShown = std::numeric_limits<int64_t>::max();
  t.shownEnd = std::numeric_limits<int64_t>::min();
  for (size_t i = 0; i < n; ++i) {
    offsets[i] = std::clamp<int64_t>(int64_t(s[i].compositionOffset) + f.firstDecodeTime,
                                     std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max());
    anyOffset |= offsets[i] != 0;
    negative |= offsets[i] < 0;
    t.firstShown = std::min(t.firstShown, dts + offsets[i]);
    t.shownEnd = std::max(t.shownEnd, dts + offsets[i] + int64_t(s[i].duration));
    dts += s[i].duration;
  }
  if (n == 0) t.firstShown = t.shownEnd = 0;
  t.mediaDuration = uint64_t(dts);
  if (anyOffset)
    t.boxes.push_back(Leaf(FourCC("ctts"), RunTable(n, negative ? 1 : 0, [&](size_t i) {
                             return uint32_t(int32_t(offsets[i]));
                           })));

  const size_t syncs = size_t(std::count_if(s.begin(), s.end(), [](const FragmentSample& x) { return x.sync; }));
  if (syncs != n) {
    std::vector<uint8_t> d = TableStart(0, uint32_t(syncs));
    for (size_t i = 0; i < n; ++i)
      if (s[i].sync) Append32(d, uint32_t(i + 1));
    t.boxes.push_back(Leaf(FourCC("stss"), std::move(d)));
  }

  // Chunks: samples whose data follows the one before's.
  std::vector<uint64_t> chunkOffsets;
  std::vector<uint32_t> perChunk;
  bool wide = false;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && s[i].offset == s[i - 1].offset + s[i - 1].size) {
      ++perChunk.back();
      continue;
    }
    chunkOffsets.push_back(s[i].offset);
    perChunk.push_back(1);
    wide |= s[i].offset > kMax32;
  }
  {
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // first chunk (1-based), samples per chunk
    for (size_t c = 0; c < perChunk.size(); ++c)
      if (runs.empty() || runs.back().second != perChunk[c]) runs.push_back({uint32_t(c + 1), perChunk[c]});
    std::vector<uint8_t> d = TableStart(0, uint32_t(runs.size()));
    for (const auto& [first, count] : runs) {
      Append32(d, first);
      Append32(d, count);
      Append32(d, 1);  // the first sample description
    }
    t.boxes.push_back(Leaf(FourCC("stsc"), std::move(d)));
  }
  {
    const bool same = n > 0 && std::all_of(s.begin(), s.end(), [&](const FragmentSample& x) {
                        return x.size == s[0].size;
                      });
    std::vector<uint8_t> d = TableStart(0, same ? s[0].size : 0);
    Append32(d, uint32_t(n));
    if (!same)
      for (const FragmentSample& x : s) Append32(d, x.size);
    t.boxes.push_back(Leaf(FourCC("stsz"), std::move(d)));
  }
  PutChunkOffsets(t.boxes.emplace_back(), chunkOffsets, wide);
  return t;
}

// Sound is stored in chunks of at most this much of it: players read a
// chunk at once, and half a second keeps what they buffer small and lets the
// sound sit near the pictures of its time.
constexpr uint32_t kSoundChunkParts = 2;  // of a second

// Splits the chunks of a sound track so that none holds more than
// 1 / kSoundChunkParts of a second; the samples stay where they are, only
// 'stsc' and 'stco'/'co64' change. Tables that do not agree with each other
// (or would grow past what a movie box holds) leave the track as it is: its
// samples are then read as before.
// A sample table's timing, size and chunk tables, once their lengths agree
// with their entry counts.
struct ChunkTables {
  Node *stts = nullptr, *stsz = nullptr, *stsc = nullptr, *stco = nullptr;
  Bytes times, sizes, runs, offsets;
  bool wide = false;  // 'co64'
  uint32_t timeCount = 0, runCount = 0, chunkCount = 0, fixedSize = 0, sampleCount = 0;
};

bool GetChunkTables(Node& stbl, ChunkTables* t) {
  for (Node& n : stbl.children) {
    if (n.container) continue;
    if (n.type == FourCC("stts")) t->stts = &n;
    if (n.type == FourCC("stsz")) t->stsz = &n;
    if (n.type == FourCC("stsc")) t->stsc = &n;
    if (n.type == FourCC("stco") || n.type == FourCC("co64")) t->stco = &n;
  }
  if (!t->stts || !t->stsz || !t->stsc || !t->stco) return false;
  t->times = View(t->stts->data), t->sizes = View(t->stsz->data), t->runs = View(t->stsc->data),
  t->offsets = View(t->stco->data);
  t->wide = t->stco->type == FourCC("co64");
  t->timeCount = t->times.U32(4), t->runCount = t->runs.U32(4), t->chunkCount = t->offsets.U32(4);
  t->fixedSize = t->sizes.U32(4), t->sampleCount = t->sizes.U32(8);
  return t->times.Has(8, uint64_t(t->timeCount) * 8) && t->runs.Has(8, uint64_t(t->runCount) * 12) &&
         t->offsets.Has(8, uint64_t(t->chunkCount) * (t->wide ? 8 : 4)) &&
         (t->fixedSize != 0 || t->sizes.Has(12, uint64_t(t->sampleCount) * 4));
}

void SplitSoundChunks(Node& trak) {
  const Node* hdlr = Path(&trak, {FourCC("mdia"), FourCC("hdlr")});
  if (!hdlr || hdlr->container || View(hdlr->data).U32(8) != FourCC("soun")) return;
  const Node* mdhd = Path(&trak, {FourCC("mdia"), FourCC("mdhd")});
  Node* stbl = Path(&trak, {FourCC("mdia"), FourCC("minf"), FourCC("stbl")});
  if (!mdhd || !stbl) return;
  const uint64_t limit = View(mdhd->data).U32(FieldOffset(*mdhd, 12)) / kSoundChunkParts;
  ChunkTables tables;
  if (limit == 0 || !GetChunkTables(*stbl, &tables)) return;
  Node *stsc = tables.stsc, *stco = tables.stco;
  const Bytes times = tables.times, sizes = tables.sizes, runs = tables.runs, offsets = tables.offsets;
  const bool wide = tables.wide;
  const uint32_t timeCount = tables.timeCount, runCount = tables.runCount, chunkCount = tables.chunkCount;
  const uint32_t fixedSize = tables.fixedSize, sampleCount = tables.sampleCount;

  struct Piece {
    uint64_t offset;
    uint32_t samples, description;
  };
  std::vector<Piece> pieces;
  // Three weeks of sound in half seconds: more is a damaged table, and this
  // bounds what it costs.
  const size_t maxPieces = std::max<size_t>(chunkCount, size_t(1) << 22);
  uint32_t run = 0, sample = 0, timeRun = 0, timeLeft = timeCount ? times.U32(8) : 0;
  for (uint32_t chunk = 0; chunk < chunkCount; ++chunk) {
    while (run + 1 < runCount && runs.U32(8 + 12 * (run + 1)) <= chunk + 1) ++run;
    if (runCount == 0 || runs.U32(8 + 12 * run) > chunk + 1) return;
    uint64_t left = runs.U32(8 + 12 * run + 4);
    const uint32_t description = runs.U32(8 + 12 * run + 8);
    uint64_t at = wide ? offsets.U64(8 + 8 * chunk) : offsets.U32(8 + 4 * chunk);
    uint64_t pieceSamples = 0, pieceTime = 0, pieceBytes = 0;
    auto close = [&] {
      if (pieceSamples == 0) return true;
      pieces.push_back({at, uint32_t(pieceSamples), description});
      if (at > kMaxOffset - pieceBytes) return false;
      at += pieceBytes;
      pieceSamples = pieceTime = pieceBytes = 0;
      return pieces.size() <= maxPieces;
    };
    while (left > 0) {
      while (timeLeft == 0 && timeRun + 1 < timeCount) timeLeft = times.U32(8 + 8 * ++timeRun);
      if (timeLeft == 0 || sample >= sampleCount) return;  // fewer times or sizes than samples
      const uint64_t delta = times.U32(8 + 8 * timeRun + 4);
      // Samples that still fit this piece; a piece holds at least one.
      uint64_t room = delta == 0 ? left : (limit > pieceTime ? (limit - pieceTime) / delta : 0);
      if (room == 0 && pieceSamples == 0) room = 1;
      if (room == 0) {
        if (!close()) return;
        continue;
      }
      // Samples of one size and duration are taken together.
      const uint64_t take = fixedSize ? std::min({left, room, uint64_t(timeLeft),
                                                  uint64_t(sampleCount - sample)})
                                      : 1;
      const uint64_t bytes = fixedSize ? take * fixedSize : sizes.U32(12 + 4 * uint64_t(sample));
      if (bytes > kMaxOffset - pieceBytes) return;
      pieceSamples += take;
      pieceTime += take * delta;
      pieceBytes += bytes;
      left -= take;
      sample += uint32_t(take);
      timeLeft -= uint32_t(take);
    }
    if (!close()) return;
  }
  if (sample != sampleCount || pieces.size() == chunkCount) return;

  std::vector<uint8_t> table = TableStart(0, 0);
  uint32_t entries = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && pieces[i].samples == pieces[i - 1].samples &&
        pieces[i].description == pieces[i - 1].description)
      continue;
    Append32(table, uint32_t(i + 1));
    Append32(table, pieces[i].samples);
    Append32(table, pieces[i].description);
    ++entries;
  }
  Put32(table, 4, entries);
  std::vector<uint64_t> pieceOffsets;
  pieceOffsets.reserve(pieces.size());
  for (const Piece& p : pieces) pieceOffsets.push_back(p.offset);
  stsc->data = std::move(table);
  PutChunkOffsets(*stco, pieceOffsets);
}

bool IsSampleTable(uint32_t type) {
  static constexpr uint32_t kTables[] = {
      FourCC("stts"), FourCC("ctts"), FourCC("cslg"), FourCC("stss"), FourCC("stps"), FourCC("sdtp"),
      FourCC("stsc"), FourCC("stsz"), FourCC("stz2"), FourCC("stco"), FourCC("co64")};
  return std::find(std::begin(kTables), std::end(kTables), type) != std::end(kTables);
}

// Sets the duration of every edit of `elst` that has none (a fragmented
// movie's "up to the end") to reach `shownEnd` (media time units) from its
// media time. Returns the sum of the segment durations, or -1 for a damaged
// list. 32-bit fields where they hold every value, as most writers do.
int64_t FillOpenEdits(Node& elst, int64_t shownEnd, uint32_t movieScale, uint32_t mediaScale) {
  std::vector<Edit> edits;
  if (!ReadEdits(elst, &edits)) return -1;
  int64_t total = 0;
  for (Edit& e : edits) {
    if (e.duration > uint64_t(std::numeric_limits<int64_t>::max())) return -1;
    if (e.duration == 0 && e.mediaTime >= 0)
      e.duration = uint64_t(
          std::max<int64_t>(0, boxes::Rescale(shownEnd - e.mediaTime, movieScale, mediaScale)));
    total = SatAdd(total, int64_t(e.duration));
  }
  WriteEdits(elst, edits, false);
  return total;
}

// The duration of the longest track of a movie box, and (when asked) the
// highest track id in it.
uint64_t LongestTrack(const Node& root, uint32_t* maxId) {
  uint64_t longest = 0;
  for (const Node& t : root.children) {
    const Node* tkhd = Child(t, FourCC("tkhd"));
    if (t.type != FourCC("trak") || !HeaderValid(tkhd, kTrackHeader)) continue;
    if (maxId) *maxId = std::max(*maxId, TrackId(*tkhd));
    longest = std::max(longest, HeaderDuration(*tkhd, kTrackHeader));
  }
  return longest;
}

}  // namespace

int MovieBox::RemoveTrack(uint32_t trackId) {
  if (!root_) return AVERROR(EINVAL);
  const auto removed = std::erase_if(root_->children, [trackId](const Node& t) {
    const Node* tkhd = Child(t, FourCC("tkhd"));
    return t.type == FourCC("trak") && HeaderValid(tkhd, kTrackHeader) && TrackId(*tkhd) == trackId;
  });
  if (removed == 0) return 0;
  uint32_t maxId = 0;
  const uint64_t longest = LongestTrack(*root_, &maxId);
  Node& mvhd = *Child(*root_, FourCC("mvhd"));
  Put32(mvhd.data, NextTrackIdOffset(mvhd), maxId + 1);
  SetHeaderDuration(mvhd, kMovieHeader, longest);
  changed_ = true;
  return 0;
}

namespace {

template <typename N>
N* TrackById(N& root, uint32_t trackId) {
  for (N& t : root.children) {
    const Node* tkhd = Child(t, FourCC("tkhd"));
    if (t.type == FourCC("trak") && HeaderValid(tkhd, kTrackHeader) && TrackId(*tkhd) == trackId) return &t;
  }
  return nullptr;
}


}  // namespace

int MovieBox::TrackChunks(uint32_t trackId, std::vector<Chunk>* chunks, uint32_t* timeScale) const {
  if (!root_) return AVERROR(EINVAL);
  Node* trak = TrackById(*root_, trackId);
  if (!trak) return AVERROR_STREAM_NOT_FOUND;
  const Node* mdhd = Path(trak, {FourCC("mdia"), FourCC("mdhd")});
  Node* stbl = Path(trak, {FourCC("mdia"), FourCC("minf"), FourCC("stbl")});
  ChunkTables tables;
  if (!mdhd || !stbl || !GetChunkTables(*stbl, &tables)) return AVERROR_INVALIDDATA;
  const Bytes times = tables.times, sizes = tables.sizes, runs = tables.runs, offsets = tables.offsets;
  const bool wide = tables.wide;
  const uint32_t timeCount = tables.timeCount, runCount = tables.runCount, chunkCount = tables.chunkCount;
  const uint32_t fixedSize = tables.fixedSize, sampleCount = tables.sampleCount;
  std::vector<Chunk> out;
  out.reserve(chunkCount);
  uint32_t run = 0, sample = 0, timeRun = 0, timeLeft = timeCount ? times.U32(8) : 0;
  uint64_t time = 0;
  for (uint32_t chunk = 0; chunk < chunkCount; ++chunk) {
    while (run + 1 < runCount && runs.U32(8 + 12 * (run + 1)) <= chunk + 1) ++run;
    if (runCount == 0 || runs.U32(8 + 12 * run) > chunk + 1) return AVERROR_INVALIDDATA;
    Chunk c{wide ? offsets.U64(8 + 8 * chunk) : offsets.U32(8 + 4 * chunk), 0, time};
    // Samples of one size and duration are taken together.
    for (uint64_t left = runs.U32(8 + 12 * run + 4); left > 0;) {
      while (timeLeft == 0 && timeRun + 1 < timeCount) timeLeft = times.U32(8 + 8 * ++timeRun);
      if (timeLeft == 0 || sample >= sampleCount) return AVERROR_INVALIDDATA;
      const uint64_t take =
          fixedSize ? std::min({left, uint64_t(timeLeft), uint64_t(sampleCount - sample)}) : 1;
      c.size += fixedSize ? take * fixedSize : sizes.U32(12 + 4 * uint64_t(sample));
      time += take * times.U32(8 + 8 * timeRun + 4);
      left -= take;
      sample += uint32_t(take);
      timeLeft -= uint32_t(take);
    }
    if (c.size > kMaxOffset - c.offset) return AVERROR_INVALIDDATA;
    out.push_back(c);
  }
  if (sample != sampleCount) return AVERROR_INVALIDDATA;
  *chunks = std::move(out);
  *timeScale = View(mdhd->data).U32(FieldOffset(*mdhd, 12));
  return 0;
}

int MovieBox::SetChunkOffsets(uint32_t trackId, std::span<const uint64_t> offsets) {
  if (!root_) return AVERROR(EINVAL);
  Node* trak = TrackById(*root_, trackId);
  if (!trak) return AVERROR_STREAM_NOT_FOUND;
  Node* stbl = Path(trak, {FourCC("mdia"), FourCC("minf"), FourCC("stbl")});
  ChunkTables tables;
  Node* stco = stbl && GetChunkTables(*stbl, &tables) ? tables.stco : nullptr;
  if (!stco || View(stco->data).U32(4) != offsets.size()) return AVERROR(EINVAL);
  PutChunkOffsets(*stco, offsets);
  changed_ = true;
  return 0;
}

namespace {

// What ending a track early does to each box of its sample table, one row a
// box type. A box not listed stops the cut: it may say something of samples
// that are gone.
enum class CutRule {
  kKeep,     // says nothing of single samples (descriptions, sample groups)
  kRuns,     // (sample count, value) runs: durations, composition offsets, group members
  kSizes,    // 'stsz': one size for all samples, or one a sample
  kChunks,   // 'stsc': (first chunk, samples a chunk, description) runs
  kOffsets,  // one offset a chunk
  kNumbers,  // sample numbers in increasing order
  kBytes,    // one byte a sample, to the end of the box
};
struct CutFacts {
  uint32_t type;
  CutRule rule;
  size_t entries;  // where the entries start in version 0; an entry count before them
  size_t widened;  // bytes version 1 adds before the count
};
constexpr CutFacts kCutFacts[] = {
    {FourCC("stsd"), CutRule::kKeep, 0, 0},    {FourCC("sgpd"), CutRule::kKeep, 0, 0},
    {FourCC("stts"), CutRule::kRuns, 8, 0},    {FourCC("ctts"), CutRule::kRuns, 8, 0},
    {FourCC("sbgp"), CutRule::kRuns, 12, 4},   {FourCC("stsz"), CutRule::kSizes, 12, 0},
    {FourCC("stsc"), CutRule::kChunks, 8, 0},  {FourCC("stco"), CutRule::kOffsets, 8, 0},
    {FourCC("co64"), CutRule::kOffsets, 8, 0}, {FourCC("stss"), CutRule::kNumbers, 8, 0},
    {FourCC("stps"), CutRule::kNumbers, 8, 0}, {FourCC("sdtp"), CutRule::kBytes, 4, 0},
};

const CutFacts* FindCutFacts(uint32_t type) {
  for (const CutFacts& f : kCutFacts)
    if (f.type == type) return &f;
  return nullptr;
}

// Keeps the first `kept` samples of a table of (count, value) runs (samples
// past the runs' end stay outside them). False for a damaged table.
bool CutRuns(Node& n, const CutFacts& f, uint64_t kept) {
  const Bytes b = View(n.data);
  const size_t at = f.entries + (b.U8(0) == 1 ? f.widened : 0);
  if (!b.Has(0, at)) return false;
  const uint32_t count = b.U32(at - 4);
  if (!b.Has(at, uint64_t(count) * 8)) return false;
  std::vector<uint8_t> d(n.data.begin(), n.data.begin() + ptrdiff_t(at));
  uint32_t runs = 0;
  for (uint32_t i = 0; i < count && kept > 0; ++i, ++runs) {
    const uint64_t take = std::min<uint64_t>(b.U32(at + 8 * i), kept);
    Append32(d, uint32_t(take));
    Append32(d, b.U32(at + 8 * i + 4));
    kept -= take;
  }
  Put32(d, at - 4, runs);
  n.data = std::move(d);
  return true;
}

// Keeps the sample numbers up to `kept`; false for a damaged table.
bool CutNumbers(Node& n, const CutFacts& f, uint64_t kept) {
  const Bytes b = View(n.data);
  const uint32_t count = b.U32(f.entries - 4);
  if (!b.Has(f.entries, uint64_t(count) * 4)) return false;
  uint32_t left = 0;
  while (left < count && b.U32(f.entries + 4 * left) <= kept) ++left;
  n.data.resize(f.entries + size_t(left) * 4);
  Put32(n.data, f.entries - 4, left);
  return true;
}

// The chunk runs ('stsc') of the first `kept` samples, the last chunk holding
// only those of its samples that are kept; *chunks is how many chunks stay.
// False for runs that do not describe `chunkCount` chunks of samples.
bool CutChunkRuns(const ChunkTables& t, uint64_t kept, std::vector<uint8_t>* out, uint64_t* chunks) {
  std::vector<uint8_t> d(t.stsc->data.begin(), t.stsc->data.begin() + 8);
  uint32_t entries = 0;
  const auto add = [&](uint64_t first, uint64_t samples, uint32_t description) {
    Append32(d, uint32_t(first));
    Append32(d, uint32_t(samples));
    Append32(d, description);
    ++entries;
  };
  uint64_t before = 0;  // samples in the runs taken whole
  for (uint32_t r = 0; r < t.runCount; ++r) {
    const uint64_t first = t.runs.U32(8 + 12 * r), per = t.runs.U32(12 + 12 * r);
    const uint32_t description = t.runs.U32(16 + 12 * r);
    const uint64_t next = r + 1 < t.runCount ? t.runs.U32(8 + 12 * (r + 1)) : uint64_t(t.chunkCount) + 1;
    if ((r == 0 && first != 1) || next <= first || next > uint64_t(t.chunkCount) + 1 || per == 0)
      return false;
    const uint64_t samples = (next - first) * per;
    if (samples < kept - before) {
      add(first, per, description);
      before += samples;
      continue;
    }
    // The chunk the cut falls in: `whole` chunks of this run before it.
    const uint64_t whole = (kept - before - 1) / per, part = kept - before - whole * per;
    if (whole > 0) add(first, per, description);
    if (whole == 0 || part != per) add(first + whole, part, description);
    Put32(d, 4, entries);
    *out = std::move(d);
    *chunks = first + whole;
    return true;
  }
  return false;
}

}  // namespace

int MovieBox::CutTrack(uint32_t trackId, int64_t end, int32_t scale) {
  if (!root_ || scale <= 0 || end < 0) return AVERROR(EINVAL);
  Node* found = TrackById(*root_, trackId);
  if (!found) return AVERROR_STREAM_NOT_FOUND;
  Node trak = *found;  // edited as a copy: unchanged on failure
  Node* tkhd = Child(trak, FourCC("tkhd"));
  Node* mdhd = Path(&trak, {FourCC("mdia"), FourCC("mdhd")});
  Node* stbl = Path(&trak, {FourCC("mdia"), FourCC("minf"), FourCC("stbl")});
  ChunkTables t;
  if (!HeaderValid(tkhd, kTrackHeader) || !HeaderValid(mdhd, kMediaHeader) || !stbl ||
      !GetChunkTables(*stbl, &t))
    return AVERROR_INVALIDDATA;
  const uint32_t mediaScale = View(mdhd->data).U32(FieldOffset(*mdhd, 12));
  const uint32_t movieScale = MovieTimeScale(*Child(*root_, FourCC("mvhd")));
  if (mediaScale == 0 || movieScale == 0) return AVERROR_INVALIDDATA;
  std::set<uint32_t> seen;
  for (const Node& n : stbl->children) {
    const CutFacts* f = FindCutFacts(n.type);
    if (!f || n.container || !seen.insert(f->rule == CutRule::kOffsets ? FourCC("stco") : n.type).second)
      return AVERROR(ENOTSUP);
  }

  // The edits the cut knows: the media from one time on at its own pace,
  // after an empty stretch or not.
  Node* elst = nullptr;
  if (Node* edts = Child(trak, FourCC("edts")))
    for (Node& n : edts->children)
      if (n.type == FourCC("elst") && !elst) elst = &n;
  std::vector<Edit> edits;
  if (elst && !ReadEdits(*elst, &edits)) return AVERROR_INVALIDDATA;
  uint64_t delay = 0;
  int64_t mediaStart = 0;
  for (size_t i = 0; i < edits.size(); ++i) {
    if (i == 0 && edits.size() == 2 && edits[i].mediaTime == -1) {
      delay = edits[i].duration;
    } else if (i + 1 == edits.size() && edits[i].mediaTime >= 0 && edits[i].rate == 0x10000 &&
               edits[i].duration <= kMaxOffset) {
      mediaStart = edits[i].mediaTime;
    } else {
      return AVERROR(ENOTSUP);
    }
  }
  if (elst && edits.empty()) return AVERROR(ENOTSUP);
  if (delay > kMaxOffset) return AVERROR_INVALIDDATA;

  // The samples that begin before `end`, as the media's time counts it
  // (rounded up, as a copy cut there would count it).
  const __int128 endMedia = (static_cast<__int128>(end) * mediaScale + scale - 1) / scale;
  const __int128 limit = endMedia - boxes::Rescale(int64_t(delay), mediaScale, movieScale) + mediaStart;
  uint64_t timed = 0;
  for (uint32_t r = 0; r < t.timeCount; ++r) timed += t.times.U32(8 + 8 * r);
  if (timed < t.sampleCount) return AVERROR_INVALIDDATA;  // samples without a duration
  uint64_t kept = 0, keptEnd = 0;
  for (uint32_t r = 0; r < t.timeCount && kept < t.sampleCount; ++r) {
    const uint64_t count = std::min<uint64_t>(t.times.U32(8 + 8 * r), t.sampleCount - kept);
    const uint64_t delta = t.times.U32(12 + 8 * r);
    if (limit <= __int128(keptEnd)) break;
    const __int128 fit = delta == 0 ? __int128(count) : (limit - keptEnd + delta - 1) / delta;
    const uint64_t take = fit < __int128(count) ? uint64_t(fit) : count;
    kept += take;
    keptEnd += take * delta;
    if (take < count) break;
  }
  if (kept == t.sampleCount) return 0;  // everything begins before the end
  if (kept == 0 || int64_t(keptEnd) <= mediaStart) return AVERROR(ENODATA);

  std::vector<uint8_t> runs;
  uint64_t chunks = 0;
  if (!CutChunkRuns(t, kept, &runs, &chunks)) return AVERROR_INVALIDDATA;
  t.stsc->data = std::move(runs);
  t.stco->data.resize(8 + size_t(chunks) * (t.wide ? 8 : 4));
  Put32(t.stco->data, 4, uint32_t(chunks));
  if (t.fixedSize == 0) t.stsz->data.resize(12 + size_t(kept) * 4);
  Put32(t.stsz->data, 8, uint32_t(kept));
  for (Node& n : stbl->children) {
    const CutFacts& f = *FindCutFacts(n.type);
    if (f.rule == CutRule::kRuns && !CutRuns(n, f, kept)) return AVERROR_INVALIDDATA;
    // A sync sample table left empty would say no sample is one.
    if (f.rule == CutRule::kNumbers && (!CutNumbers(n, f, kept) || View(n.data).U32(4) == 0))
      return AVERROR(ENOTSUP);
    if (f.rule == CutRule::kBytes && n.data.size() > f.entries + kept) n.data.resize(f.entries + kept);
  }

  // The media ends with its last sample kept, the edit with the media.
  SetHeaderDuration(*mdhd, kMediaHeader, keptEnd);
  uint64_t duration = uint64_t(boxes::Rescale(int64_t(keptEnd) - mediaStart, movieScale, mediaScale));
  if (elst) {
    Edit& shown = edits.back();
    shown.duration = std::min(shown.duration, duration);
    WriteEdits(*elst, edits, false);
    duration = delay + shown.duration;
  }
  SetHeaderDuration(*tkhd, kTrackHeader, duration);
  *found = std::move(trak);
  SetHeaderDuration(*Child(*root_, FourCC("mvhd")), kMovieHeader, LongestTrack(*root_, nullptr));
  changed_ = true;
  return 0;
}

int MovieBox::SetFragmentSamples(std::span<const TrackFragments> tracks) {
  if (!root_) return AVERROR(EINVAL);
  Node root = *root_;  // edited as a copy: unchanged on failure
  Node& mvhd = *Child(root, FourCC("mvhd"));
  const uint32_t movieScale = MovieTimeScale(mvhd);
  uint64_t longest = 0;
  for (Node& trak : root.children) {
    if (trak.type != FourCC("trak")) continue;
    Node* tkhd = Child(trak, FourCC("tkhd"));
    Node* mdhd = Path(&trak, {FourCC("mdia"), FourCC("mdhd")});
    Node* stbl = Path(&trak, {FourCC("mdia"), FourCC("minf"), FourCC("stbl")});
    if (!HeaderValid(tkhd, kTrackHeader) || !HeaderValid(mdhd, kMediaHeader) || !stbl ||
        !Child(*stbl, FourCC("stsd")))
      return AVERROR_INVALIDDATA;
    const uint32_t mediaScale = View(mdhd->data).U32(FieldOffset(*mdhd, 12));
    if (mediaScale == 0) return AVERROR_INVALIDDATA;
    const TrackFragments* f = nullptr;
    for (const TrackFragments& t : tracks)
      if (t.trackId == TrackId(*tkhd)) f = &t;
    if (!f) {
      // A track whose samples the movie box holds already.
      longest = std::max(longest, HeaderDuration(*tkhd, kTrackHeader));
      continue;
    }
    Tables tables = BuildTables(*f);

    std::vector<Node> children;
    for (Node& c : stbl->children) {
      if (IsSampleTable(c.type)) continue;
      children.push_back(std::move(c));
      if (children.back().type == FourCC("stsd"))
        for (Node& table : tables.boxes) children.push_back(std::move(table));
    }
    stbl->children = std::move(children);
    SetHeaderDuration(*mdhd, kMediaHeader, tables.mediaDuration);

    int64_t trackDuration = boxes::Rescale(int64_t(tables.mediaDuration), movieScale, mediaScale);
    if (Node* edts = Child(trak, FourCC("edts"))) {
      for (Node& elst : edts->children) {
        if (elst.type != FourCC("elst")) continue;
        trackDuration = FillOpenEdits(elst, tables.shownEnd, movieScale, mediaScale);
        if (trackDuration < 0) return AVERROR_INVALIDDATA;
        break;
      }
    }
    SetHeaderDuration(*tkhd, kTrackHeader, uint64_t(trackDuration));
    longest = std::max(longest, uint64_t(trackDuration));
  }
  std::erase_if(root.children, [](const Node& c) { return c.type == FourCC("mvex"); });
  SetHeaderDuration(*Child(root, FourCC("mvhd")), kMovieHeader, longest);
  if (BoxSize(root) > kMaxMovieBox) return AVERROR(E2BIG);
  *root_ = std::move(root);
  changed_ = true;
  return 0;
}

// ---------------------------------------------------------------------------
// The file.

namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int WriteFully(int fd, uint64_t offset, const uint8_t* from, size_t n) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, from, n, off_t(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return AVERROR(errno);
    if (put == 0) return AVERROR(ENOSPC);
    from += put;
    offset += uint64_t(put);
    n -= size_t(put);
  }
  return 0;
}

int Sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return AVERROR(errno);
  }
  return 0;
}

// Opens a regular file; O_NONBLOCK so that a FIFO at the path cannot hold the
// open, dropped again once the file is known to be regular.
int OpenRegular(const std::string& path, int mode, UniqueFd* out, uint64_t* size) {
  UniqueFd fd(::open(path.c_str(), mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return AVERROR(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return AVERROR(errno);
  if (S_ISDIR(st.st_mode)) return AVERROR(EISDIR);
  if (!S_ISREG(st.st_mode)) return AVERROR(ENODEV);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return AVERROR(errno);
  *size = uint64_t(st.st_size);
  *out = std::move(fd);
  return 0;
}

// The top-level boxes of an open file that the editor uses.
struct FileBoxes {
  std::vector<TopLevelBox> movies;  // 'moov', in file order
  std::vector<TopLevelBox> media;   // 'mdat', in file order
  bool fragmented = false;          // a 'moof' at top level
  bool lastToEnd = false;
};

int ScanFile(int fd, uint64_t size, FileBoxes* out) {
  const ReadAtFn read = [fd](uint64_t offset, uint8_t* to, size_t n) {
    return ReadFileBytes(fd, int64_t(offset), to, n);
  };
  return ScanTopLevelBoxes(size, read, [out](const TopLevelBox& box) {
    if (box.type == FourCC("moov")) out->movies.push_back(box);
    else if (box.type == FourCC("mdat")) out->media.push_back(box);
    else if (box.type == FourCC("moof")) out->fragmented = true;
    out->lastToEnd = box.toEnd;
  });
}

int ReadMovie(int fd, const TopLevelBox& box, MovieBox* out) {
  if (box.size - box.header > kMaxMovieBox) return AVERROR_INVALIDDATA;
  std::vector<uint8_t> bytes(box.size);
  const int status = ReadFileBytes(fd, int64_t(box.offset), bytes.data(), bytes.size());
  if (status < 0) return status;
  // A box that runs to the end of the file says so with size 0; the parse
  // takes the bytes it was given as the whole box.
  return MovieBox::Parse(bytes, out);
}

}  // namespace

void FillPlaceholder(uint8_t (&bytes)[kPlaceholderSize]) {
  static constexpr uint8_t kTwoFree[kPlaceholderSize] = {0, 0, 0, 8, 'f', 'r', 'e', 'e',
                                                          0, 0, 0, 8, 'f', 'r', 'e', 'e'};
  std::copy(std::begin(kTwoFree), std::end(kTwoFree), std::begin(bytes));
}

int FinishFragmentedMovie(int fd, uint64_t placeholder, uint64_t end,
                          const std::function<int(MovieBox&)>& edit) {
  if (placeholder > end || end > kMaxOffset) return AVERROR(EINVAL);
  uint8_t expected[kPlaceholderSize], found[kPlaceholderSize];
  FillPlaceholder(expected);
  int status = ReadFileBytes(fd, int64_t(placeholder), found, sizeof found);
  if (status < 0) return status;
  if (!std::equal(std::begin(found), std::end(found), std::begin(expected))) return AVERROR_INVALIDDATA;
  // The fragmented movie's movie box follows the placeholder, after the
  // 'free' boxes of the movie boxes it replaced.
  uint64_t at = placeholder + kPlaceholderSize;
  uint8_t h[16];
  uint64_t size = 0;
  for (;;) {
    if (end - at < 8) return AVERROR_INVALIDDATA;
    if ((status = ReadFileBytes(fd, int64_t(at), h, 8)) < 0) return status;
    size = Bytes(h, 8).U32(0);
    if (size < 8 || size > end - at) return AVERROR_INVALIDDATA;
    if (Bytes(h, 8).U32(4) != FourCC("free")) break;
    at += size;
  }
  if (Bytes(h, 8).U32(4) != FourCC("moov") || size > kMaxMovieBox) return AVERROR_INVALIDDATA;
  std::vector<uint8_t> box(size);
  if ((status = ReadFileBytes(fd, int64_t(at), box.data(), box.size())) < 0) return status;
  MovieBox movie;
  if ((status = MovieBox::Parse(box, &movie)) < 0) return status;
  const auto boxes = ReadMovieBoxes(box.data(), box.size());
  if (!boxes || !boxes->fragmented) return AVERROR_INVALIDDATA;
  const ReadAt read = [fd](uint64_t offset, uint8_t* to, size_t n) -> int64_t {
    return ReadFileBytes(fd, int64_t(offset), to, n) < 0 ? -1 : int64_t(n);
  };
  const std::vector<TrackFragments> fragments = ReadFragments(read, end, *boxes);
  if ((status = movie.SetFragmentSamples(fragments)) < 0) return status;
  if (edit && (status = edit(movie)) < 0) return status;
  const std::vector<uint8_t> complete = movie.Serialize();
  if (end > kMaxOffset - complete.size()) return AVERROR(EFBIG);

  uint8_t header[kPlaceholderSize] = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  for (int i = 0; i < 8; ++i) header[8 + i] = uint8_t((end - placeholder) >> (56 - 8 * i));
  while (::ftruncate(fd, off_t(end)) != 0) {
    if (errno != EINTR) return AVERROR(errno);
  }
  status = WriteFully(fd, end, complete.data(), complete.size());
  if (status >= 0) status = Sync(fd);
  if (status >= 0) {
    // One write within the file's first block: it lands whole or not at all.
    if ((status = WriteFully(fd, placeholder, header, sizeof header)) < 0) {
      // Nothing of it may have landed; the old bytes say fragmented again.
      WriteFully(fd, placeholder, expected, sizeof expected);
    } else {
      return Sync(fd);
    }
  }
  while (::ftruncate(fd, off_t(end)) != 0 && errno == EINTR) {
  }
  return status;
}

int ReplaceMovieBox(int fd, uint64_t active, uint64_t* reserve, std::span<const uint8_t> movie) {
  uint8_t h[8];
  int status = ReadFileBytes(fd, int64_t(*reserve), h, 8);
  if (status < 0) return status;
  const uint64_t room = Bytes(h, 8).U32(0);
  if (Bytes(h, 8).U32(4) != FourCC("free") || room < 8) return AVERROR_INVALIDDATA;
  if (movie.size() < 8 || movie.size() + 8 > room) return AVERROR(ENOSPC);
  // The box's body first, inside the 'free' box; then what stays free.
  std::vector<uint8_t> rest;
  AppendHeader(rest, FourCC("free"), room - movie.size() - 8);
  status = WriteFully(fd, *reserve + 8, movie.data() + 8, movie.size() - 8);
  if (status >= 0) status = WriteFully(fd, *reserve + movie.size(), rest.data(), 8);
  if (status >= 0) status = Sync(fd);
  // Its header: from here the file holds two movie boxes, the old first.
  if (status >= 0) status = WriteFully(fd, *reserve, movie.data(), 8);
  if (status >= 0) status = Sync(fd);
  static constexpr uint8_t kFree[4] = {'f', 'r', 'e', 'e'};
  if (status >= 0) status = WriteFully(fd, active + 4, kFree, 4);
  if (status >= 0) status = Sync(fd);
  if (status < 0) return status;
  *reserve += movie.size();
  return 0;
}

// One donor's media data: its 'mdat' payloads, to be copied at Commit into
// one new 'mdat' box at `at`.
struct MovieBoxEditor::Donor {
  UniqueFd fd;
  std::vector<uint8_t> bytes;  // media data held in memory, written as it is
  uint64_t at = 0;
  uint64_t total = 0;  // payload bytes
  std::vector<DataMove> moves;
};

MovieBoxEditor::MovieBoxEditor() = default;

MovieBoxEditor::~MovieBoxEditor() {
  if (fd_ >= 0) ::close(fd_);
}

int MovieBoxEditor::Open(const std::string& path, std::unique_ptr<MovieBoxEditor>* out) {
  UniqueFd fd;
  uint64_t size = 0;
  int status = OpenRegular(path, O_RDWR, &fd, &size);
  if (status < 0) return status;
  FileBoxes boxes;
  if ((status = ScanFile(fd.get(), size, &boxes)) < 0) return status;
  if (boxes.lastToEnd) return AVERROR_PATCHWELCOME;
  if (boxes.movies.empty()) return AVERROR_INVALIDDATA;
  std::unique_ptr<MovieBoxEditor> editor(new MovieBoxEditor());
  if ((status = ReadMovie(fd.get(), boxes.movies.front(), &editor->movie_)) < 0) return status;
  for (const TopLevelBox& m : boxes.movies) editor->moovs_.push_back(m.offset);
  editor->end_ = editor->append_ = size;
  editor->fd_ = fd.release();
  *out = std::move(editor);
  return 0;
}

int MovieBoxEditor::SetVideoSampleExtension(uint32_t type, std::span<const uint8_t> payload) {
  return movie_.SetVideoSampleExtension(type, payload);
}

int MovieBoxEditor::RemoveTrack(uint32_t trackId) { return movie_.RemoveTrack(trackId); }

namespace {

// Opens a finished donor movie: its descriptor, top-level boxes and movie box.
int OpenDonor(const std::string& path, UniqueFd* fd, FileBoxes* boxes, MovieBox* movie) {
  uint64_t size = 0;
  int status = OpenRegular(path, O_RDONLY, fd, &size);
  if (status < 0) return status;
  if ((status = ScanFile(fd->get(), size, boxes)) < 0) return status;
  if (boxes->fragmented) return AVERROR_PATCHWELCOME;
  if (boxes->movies.empty()) return AVERROR_INVALIDDATA;
  return ReadMovie(fd->get(), boxes->movies.front(), movie);
}

}  // namespace

int MovieBoxEditor::AddTracksFrom(const std::string& donorPath) {
  Donor donor;
  FileBoxes boxes;
  MovieBox movie;
  int status = OpenDonor(donorPath, &donor.fd, &boxes, &movie);
  if (status < 0) return status;

  // The payloads fit in the donor file, so their sum cannot overflow.
  for (const TopLevelBox& m : boxes.media) donor.total += m.size - m.header;
  const uint64_t header = donor.total + 8 <= kMax32 ? 8 : 16;
  if (donor.total > kMaxOffset - header || append_ > kMaxOffset - header - donor.total)
    return AVERROR(EFBIG);
  donor.at = append_;
  uint64_t to = append_ + header;
  for (const TopLevelBox& m : boxes.media) {
    const uint64_t payload = m.size - m.header;
    donor.moves.push_back({m.offset + m.header, payload, to});
    to += payload;
  }
  if ((status = movie_.AddTracks(movie, donor.moves)) < 0) return status;
  if (donor.total > 0) append_ = to;
  donors_.push_back(std::move(donor));
  return 0;
}

int MovieBoxEditor::WriteAppended(const std::vector<uint8_t>& movie) {
  std::vector<uint8_t> buffer;
  int status = 0;
  for (const Donor& d : donors_) {
    if (d.total == 0) continue;
    std::vector<uint8_t> header;
    AppendHeader(header, FourCC("mdat"), d.total);
    if ((status = WriteFully(fd_, d.at, header.data(), header.size())) < 0) return status;
    buffer.resize(kCopyBlock);
    for (const DataMove& m : d.moves) {
      for (uint64_t done = 0; done < m.size;) {
        const size_t n = size_t(std::min<uint64_t>(kCopyBlock, m.size - done));
        if (!d.bytes.empty()) {
          std::copy_n(d.bytes.begin() + ptrdiff_t(m.from + done), n, buffer.begin());
        } else if ((status = ReadFileBytes(d.fd.get(), int64_t(m.from + done), buffer.data(), n)) < 0) {
          return status;
        }
        if ((status = WriteFully(fd_, m.to + done, buffer.data(), n)) < 0) return status;
        done += n;
      }
    }
  }
  if ((status = WriteFully(fd_, append_, movie.data(), movie.size())) < 0) return status;
  return Sync(fd_);
}

// Marks every old movie box 'free'. Readers take the first movie box of a
// file, so the first is marked last: until then the file reads as before.
int MovieBoxEditor::Retire() {
  static constexpr uint8_t kFree[4] = {'f', 'r', 'e', 'e'};
  for (auto it = moovs_.rbegin(); it != moovs_.rend(); ++it) {
    const int status = WriteFully(fd_, *it + 4, kFree, 4);
    if (status < 0) return status;
  }
  return 0;
}

int MovieBoxEditor::Commit() {
  if (!movie_.changed()) return 0;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return AVERROR(errno);
  if (uint64_t(st.st_size) != end_) return AVERROR(ESTALE);
  const std::vector<uint8_t> movie = movie_.Serialize();
  if (append_ > kMaxOffset - movie.size()) return AVERROR(EFBIG);

  int status = WriteAppended(movie);
  if (status >= 0) {
    status = Retire();
    if (status >= 0 && (status = Sync(fd_)) < 0) {
      // Whether the mark reached the disk is unknown: put the first movie box
      // back before the appended bytes go.
      static constexpr uint8_t kMoov[4] = {'m', 'o', 'o', 'v'};
      if (WriteFully(fd_, moovs_.front() + 4, kMoov, 4) == 0) Sync(fd_);
    }
  }
  if (status < 0) {
    while (::ftruncate(fd_, off_t(end_)) != 0 && errno == EINTR) {
    }
    return status;
  }
  moovs_.assign(1, append_);
  end_ = append_ = append_ + movie.size();
  donors_.clear();
  movie_.MarkWritten();
  return 0;
}

int MovieBoxEditor::AppendMediaData(std::vector<uint8_t> bytes, uint64_t* offset) {
  const uint64_t size = bytes.size();
  const uint64_t header = size + 8 <= kMax32 ? 8 : 16;
  if (size == 0 || append_ > kMaxOffset - header - size) return AVERROR(EFBIG);
  Donor donor;
  donor.at = append_;
  donor.total = size;
  donor.moves.push_back({0, size, append_ + header});
  donor.bytes = std::move(bytes);
  *offset = append_ + header;
  append_ += header + size;
  donors_.push_back(std::move(donor));
  return 0;
}

int AddTracksWithMedia(const std::string& donorPath, uint64_t at, MovieBox* movie,
                       const std::function<int(const uint8_t*, size_t)>& write) {
  UniqueFd fd;
  FileBoxes boxes;
  MovieBox donor;
  int status = OpenDonor(donorPath, &fd, &boxes, &donor);
  if (status < 0) return status;
  uint64_t total = 0;
  for (const TopLevelBox& m : boxes.media) total += m.size - m.header;
  std::vector<uint8_t> header;
  AppendHeader(header, FourCC("mdat"), total);
  if (at > kMaxOffset - header.size() - total) return AVERROR(EFBIG);
  std::vector<DataMove> moves;
  uint64_t to = at + header.size();
  for (const TopLevelBox& m : boxes.media) {
    moves.push_back({m.offset + m.header, m.size - m.header, to});
    to += m.size - m.header;
  }
  if ((status = movie->AddTracks(donor, moves)) < 0) return status;
  if ((status = write(header.data(), header.size())) < 0) return status;
  std::vector<uint8_t> buffer(kCopyBlock);
  for (const DataMove& m : moves) {
    for (uint64_t done = 0; done < m.size;) {
      const size_t n = size_t(std::min<uint64_t>(kCopyBlock, m.size - done));
      if ((status = ReadFileBytes(fd.get(), int64_t(m.from + done), buffer.data(), n)) < 0) return status;
      if ((status = write(buffer.data(), n)) < 0) return status;
      done += n;
    }
  }
  return 0;
}

}  // namespace mh::media
