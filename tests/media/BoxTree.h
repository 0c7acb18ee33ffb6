#pragma once
// A QuickTime / ISO box tree held in memory, for tests that change what a real
// movie's boxes say: replace a sample table, add a 'clap', set a count or a
// size to something no writer would. Written independently of the box reader
// under test (which reads only), so a test does not check the reader against
// itself.
//
// Boxes outside the movie box keep their bytes, and the movie box is expected
// after the media data (ffmpeg's default), so its size may change without
// moving any sample.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace mh::media::test {

constexpr uint32_t Type(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
inline void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Box {
  uint32_t type = 0;
  // Bytes of the payload before any child box (a full box's version and
  // flags, a sample entry's fixed fields); all of the payload for a leaf.
  std::vector<uint8_t> head;
  std::vector<Box> children;
  bool container = false;
  bool largeSize = false;  // read with a 64-bit size, and written back so

  Box* Child(uint32_t t) {
    for (Box& c : children)
      if (c.type == t) return &c;
    return nullptr;
  }
  // The first box down a path of types, or null.
  Box* Find(std::initializer_list<uint32_t> path) {
    Box* b = this;
    for (uint32_t t : path)
      if (!(b = b->Child(t))) return nullptr;
    return b;
  }
};

inline Box Leaf(uint32_t type, std::vector<uint8_t> payload) {
  Box b;
  b.type = type;
  b.head = std::move(payload);
  return b;
}

// Parses the boxes in [p, p + n). `headOf` tells how many payload bytes of a
// box come before its children, or nothing for a leaf.
template <typename HeadOf>
std::vector<Box> ParseBoxes(const uint8_t* p, size_t n, const HeadOf& headOf) {
  std::vector<Box> boxes;
  size_t off = 0;
  while (n - off >= 8) {
    uint64_t size = GetU32(p + off);
    const uint32_t type = GetU32(p + off + 4);
    size_t header = 8;
    if (size == 1 && n - off >= 16) {
      size = uint64_t(GetU32(p + off + 8)) << 32 | GetU32(p + off + 12);
      header = 16;
    }
    if (size == 0) size = n - off;
    if (size < header || size > n - off) break;
    Box b;
    b.type = type;
    b.largeSize = header == 16;
    const uint8_t* payload = p + off + header;
    const size_t length = size_t(size) - header;
    if (auto head = headOf(type); head && *head <= length) {
      b.container = true;
      b.head.assign(payload, payload + *head);
      b.children = ParseBoxes(payload + *head, length - *head, headOf);
    } else {
      b.head.assign(payload, payload + length);
    }
    boxes.push_back(std::move(b));
    off += size_t(size);
  }
  return boxes;
}

inline std::optional<size_t> MovieHead(uint32_t type) {
  switch (type) {
    case Type("moov"): case Type("trak"): case Type("mdia"): case Type("minf"):
    case Type("stbl"): case Type("edts"): case Type("dinf"):
      return 0;
    case Type("stsd"): return 8;  // version, flags, entry count; the entries follow
    default: return std::nullopt;
  }
}

inline void Serialize(const Box& b, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  PutU32(out, b.largeSize ? 1 : 0);
  PutU32(out, b.type);
  if (b.largeSize) {
    PutU32(out, 0);
    PutU32(out, 0);
  }
  out.insert(out.end(), b.head.begin(), b.head.end());
  for (const Box& c : b.children) Serialize(c, out);
  const uint64_t size = out.size() - start;
  if (b.largeSize) {
    for (int i = 0; i < 8; ++i) out[start + 8 + i] = uint8_t(size >> (56 - 8 * i));
  } else {
    for (int i = 0; i < 4; ++i) out[start + i] = uint8_t(size >> (24 - 8 * i));
  }
}

class MovieFile {
 public:
  static std::optional<MovieFile> Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    MovieFile m;
    m.top_ = ParseBoxes(bytes.data(), bytes.size(), MovieHead);
    if (!m.Moov()) return std::nullopt;
    return m;
  }

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out;
    for (const Box& b : top_) Serialize(b, out);
    return out;
  }
  bool Save(const std::string& path) const {
    const std::vector<uint8_t> bytes = Bytes();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
  }

  Box* Moov() {
    for (Box& b : top_)
      if (b.type == Type("moov")) return &b;
    return nullptr;
  }
  std::vector<Box>& TopLevel() { return top_; }

  // The first track whose handler is `handler` ('vide', 'soun').
  Box* Track(uint32_t handler) {
    for (Box& t : Moov()->children) {
      if (t.type != Type("trak")) continue;
      Box* hdlr = t.Find({Type("mdia"), Type("hdlr")});
      if (hdlr && hdlr->head.size() >= 12 && GetU32(hdlr->head.data() + 8) == handler) return &t;
    }
    return nullptr;
  }
  Box* SampleTable(uint32_t handler = Type("vide")) {
    Box* t = Track(handler);
    return t ? t->Find({Type("mdia"), Type("minf"), Type("stbl")}) : nullptr;
  }
  // The video track's first sample entry, its 78 bytes of fixed fields as the
  // head and its extension boxes ('fiel', 'colr', 'clap', ...) as children.
  Box* VideoSampleEntry() {
    Box* stbl = SampleTable();
    Box* stsd = stbl ? stbl->Child(Type("stsd")) : nullptr;
    if (!stsd || stsd->children.empty()) return nullptr;
    Box& entry = stsd->children[0];
    if (!entry.container && entry.head.size() >= 78) {
      std::vector<uint8_t> payload = std::move(entry.head);
      entry.head.assign(payload.begin(), payload.begin() + 78);
      entry.children = ParseBoxes(payload.data() + 78, payload.size() - 78,
                                  [](uint32_t) { return std::optional<size_t>(); });
      entry.container = true;
    }
    return &entry;
  }

 private:
  std::vector<Box> top_;
};

// Payloads of full boxes, version 0.
inline std::vector<uint8_t> FullBoxHead(uint32_t count) {
  std::vector<uint8_t> p(4, 0);
  PutU32(p, count);
  return p;
}

// 'clap': eight signed 32-bit values (width, height, horizontal and vertical
// offset, each a numerator and a denominator).
inline Box CleanApertureBox(const int32_t (&v)[8]) {
  std::vector<uint8_t> p;
  for (int32_t x : v) PutU32(p, uint32_t(x));
  return Leaf(Type("clap"), p);
}

}  // namespace mh::media::test
