#pragma once
// A grid of thumbnails written as a PNG, for the host programs under tools/.
// Frames come in as 24-bit RGB rows; thumbnails are scaled with libswscale and
// the sheet is encoded with libavcodec's PNG encoder.

#include <cstdint>
#include <string>
#include <vector>

namespace mh::tools {

class ContactSheet {
 public:
  ContactSheet(int columns, int rows, int thumbWidth, int thumbHeight);
  // Scales the frame into the next free cell; false when the sheet is full or
  // the frame cannot be scaled.
  bool Add(const uint8_t* rgb, int width, int height, int bytesPerRow);
  bool WritePng(const std::string& path) const;
  int cells() const { return columns_ * rows_; }

 private:
  static constexpr int kGap = 4;  // dark lines between the thumbnails
  int SheetWidth() const { return kGap + columns_ * (thumbWidth_ + kGap); }
  int SheetHeight() const { return kGap + rows_ * (thumbHeight_ + kGap); }

  int columns_, rows_, thumbWidth_, thumbHeight_;
  int used_ = 0;
  std::vector<uint8_t> pixels_;  // the sheet, RGB24, tightly packed
};

}  // namespace mh::tools
