#pragma once
// Field-coded H.264 (each field its own picture, as camcorders record 1080i)
// made from a progressive one, for tests: no encoder at hand writes field
// pictures. The input is an Annex B stream of half-height pictures from x264
// (Main profile, CAVLC, no B-frames, picture order type 2, one slice a
// picture, IDR every even number of pictures); picture 2k becomes the top
// field and 2k + 1 the bottom field of frame k. The sequence parameter set
// says so (frame_mbs_only_flag 0, no MBAFF, the tick halved so that a frame
// lasts two ticks), every slice header gains field_pic_flag and
// bottom_field_flag, and both fields of a frame share its frame_num. The
// residual is then read in field scan order, so the pictures differ from
// x264's, but the stream is valid and decodes the same way everywhere.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace mh::testing {

class RbspBits {
 public:
  explicit RbspBits(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | Bit();
    return v;
  }
  uint32_t Bit() {
    if (pos_ >= bytes_.size() * 8) return 0;
    const uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0 && zeros < 32) ++zeros;
    return (1u << zeros) - 1 + Bits(zeros);
  }
  int32_t Se() {
    const uint32_t k = Ue();
    return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }
  size_t pos() const { return pos_; }
  size_t size() const { return bytes_.size() * 8; }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

class BitWriter {
 public:
  void Bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  void Bit(uint32_t b) {
    if (fill_ == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> fill_);
    fill_ = (fill_ + 1) % 8;
  }
  void Ue(uint32_t v) {
    const uint32_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Bits(0, len);
    Bits(x, len + 1);
  }
  // Copies the reader's bits from its position to `end`.
  void Copy(RbspBits& in, size_t end) {
    while (in.pos() < end) Bit(in.Bit());
  }
  std::vector<uint8_t> Finish() {  // rbsp_trailing_bits
    Bit(1);
    while (fill_) Bit(0);
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  int fill_ = 0;
};

inline std::vector<uint8_t> Unescape(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out.push_back(p[i]);
  }
  return out;
}

inline void Escape(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& out) {
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
}

// The payload's bits without the trailing stop bit and zeros.
inline size_t PayloadBits(const std::vector<uint8_t>& rbsp) {
  size_t n = rbsp.size() * 8;
  while (n > 0 && !((rbsp[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1)) --n;
  return n > 0 ? n - 1 : 0;
}

// Reads `in` (see above) and writes the field-coded stream to `out`; without
// `keepTiming` its parameters state no timing at all.
inline bool FieldCodeH264(const std::string& in, const std::string& out, bool keepTiming = true) {
  std::ifstream f(in, std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
  // NAL units between start codes.
  std::vector<std::pair<size_t, size_t>> nals;
  for (size_t i = 0; i + 3 <= data.size();) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (!nals.empty()) nals.back().second = i;
      nals.emplace_back(i + 3, data.size());
      i += 3;
    } else {
      ++i;
    }
  }
  int log2MaxFrameNum = 0;
  int picture = -1, lastIdr = 0;
  std::vector<uint8_t> result;
  for (auto [begin, end] : nals) {
    while (end > begin && data[end - 1] == 0) --end;  // a following zero_byte
    const uint8_t header = data[begin];
    const int type = header & 0x1F;
    std::vector<uint8_t> rbsp = Unescape(&data[begin + 1], end - begin - 1);
    const size_t payload = PayloadBits(rbsp);
    RbspBits r(rbsp);
    BitWriter w;
    if (type == 7) {
      const uint32_t profile = r.Bits(8);
      if (profile != 77) return false;  // Main: no chroma format or scaling lists
      w.Bits(profile, 8);
      w.Bits(r.Bits(16), 16);  // constraint flags, level
      w.Ue(r.Ue());            // seq_parameter_set_id
      const uint32_t frameNumBits = r.Ue();
      log2MaxFrameNum = int(frameNumBits) + 4;
      w.Ue(frameNumBits);
      const uint32_t pocType = r.Ue();
      if (pocType != 2) return false;
      w.Ue(pocType);
      w.Ue(r.Ue());        // max_num_ref_frames
      w.Bit(r.Bit());      // gaps_in_frame_num_value_allowed_flag
      w.Ue(r.Ue());        // pic_width_in_mbs_minus1
      w.Ue(r.Ue());        // pic_height_in_map_units_minus1: field macroblock rows now
      if (r.Bit() != 1) return false;
      w.Bit(0);            // frame_mbs_only_flag
      w.Bit(0);            // mb_adaptive_frame_field_flag
      w.Bit(1);            // direct_8x8_inference_flag, required with fields
      r.Bit();
      const uint32_t cropping = r.Bit();
      if (cropping) return false;
      w.Bit(0);
      const uint32_t vui = r.Bit();
      w.Bit(vui);
      if (vui) {
        auto copy = [&](int n) { w.Bits(r.Bits(n), n); };
        const uint32_t aspect = r.Bit();
        w.Bit(aspect);
        if (aspect) {
          const uint32_t idc = r.Bits(8);
          w.Bits(idc, 8);
          if (idc == 255) copy(32);
        }
        const uint32_t overscan = r.Bit();
        w.Bit(overscan);
        if (overscan) copy(1);
        const uint32_t signal = r.Bit();
        w.Bit(signal);
        if (signal) {
          copy(4);
          const uint32_t desc = r.Bit();
          w.Bit(desc);
          if (desc) copy(24);
        }
        const uint32_t chromaLoc = r.Bit();
        w.Bit(chromaLoc);
        if (chromaLoc) {
          w.Ue(r.Ue());
          w.Ue(r.Ue());
        }
        const uint32_t timing = r.Bit();
        w.Bit(timing && keepTiming);
        if (timing && keepTiming) {
          copy(32);  // num_units_in_tick
          // A tick is a field: half the picture rate x264 was given.
          w.Bits(r.Bits(32) / 2, 32);
          copy(1);   // fixed_frame_rate_flag
        } else if (timing) {
          r.Bits(32), r.Bits(32), r.Bit();
        }
      }
      w.Copy(r, payload);
    } else if (type == 1 || type == 5) {
      ++picture;
      if (type == 5) {
        if (picture % 2) return false;
        lastIdr = picture;
      }
      w.Ue(r.Ue());  // first_mb_in_slice
      w.Ue(r.Ue());  // slice_type
      w.Ue(r.Ue());  // pic_parameter_set_id
      r.Bits(log2MaxFrameNum);
      w.Bits(uint32_t((picture - lastIdr) / 2) & ((1u << log2MaxFrameNum) - 1), log2MaxFrameNum);
      w.Bit(1);                  // field_pic_flag
      w.Bit(uint32_t(picture % 2));  // bottom_field_flag
      w.Copy(r, payload);
    } else {
      result.insert(result.end(), {0, 0, 0, 1});
      result.insert(result.end(), data.begin() + ptrdiff_t(begin), data.begin() + ptrdiff_t(end));
      continue;
    }
    result.insert(result.end(), {0, 0, 0, 1, header});
    Escape(w.Finish(), result);
  }
  if (picture < 1 || log2MaxFrameNum == 0) return false;
  std::ofstream o(out, std::ios::binary);
  o.write(reinterpret_cast<const char*>(result.data()), std::streamsize(result.size()));
  return bool(o);
}

}  // namespace mh::testing
