#pragma once
// The boxes that describe a written movie the way delivery checks and
// editors expect it, built as bytes: the video sample description's field,
// colour, mastering display and content light boxes, its compressor name and
// vendor, and a timecode track. Pure: nothing here touches a file, so the
// builders can be checked (and fuzzed) on their own.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mh::media {

// Colour as ISO/IEC 23091-2 (H.273) code points.
struct ColourCodes {
  int primaries = 2;  // 2: unspecified
  int transfer = 2;
  int matrix = 2;
  bool fullRange = false;
};

// Whether QuickTime's 'nclc' can carry the three codes: its own table has
// BT.709, EBU 3213 and SMPTE C primaries, the BT.709 and SMPTE 240M transfer
// functions and the BT.709, BT.601 and SMPTE 240M matrices (and 2,
// unspecified, for each). Everything else (BT.2020, PQ, HLG, P3, ...) needs
// the ISO 'nclx' form, which also says the code range.
bool FitsNclc(const ColourCodes& c);

// The 'colr' payload: 'nclc' where the codes fit it, else 'nclx'.
std::vector<uint8_t> ColourPayload(const ColourCodes& c);

// The 'fiel' payload: field count (1 or 2) and detail.
std::vector<uint8_t> FieldPayload(int count, int detail);

// Mastering display colour volume (SMPTE ST 2086), in the units of the
// 'mdcv' box and of the HEVC SEI: chromaticity in 0.00002, luminance in
// 0.0001 cd/m². Primaries in the box's order: green, blue, red.
struct MasteringDisplay {
  bool present = false;
  uint16_t primaries[3][2] = {};  // {x, y} of green, blue, red
  uint16_t whitePoint[2] = {};
  uint32_t maxLuminance = 0;
  uint32_t minLuminance = 0;
};
std::vector<uint8_t> MasteringDisplayPayload(const MasteringDisplay& m);

// Content light levels (CTA-861.3), in cd/m².
struct ContentLight {
  bool present = false;
  uint16_t maxContent = 0;       // MaxCLL
  uint16_t maxFrameAverage = 0;  // MaxFALL
};
std::vector<uint8_t> ContentLightPayload(const ContentLight& c);

// What is set in a video sample entry. Each extension box replaces the box
// of its type where one is (so an unchanged box keeps its place and its
// bytes) and is appended after the others where none is.
struct SampleEntryEdits {
  uint32_t vendor = 0;
  std::string compressorName;  // cut to 31 bytes: the field is a 32-byte Pascal string
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> extensions;
};

// Applies `edits` to one whole video sample entry (header included).
// AVERROR_INVALIDDATA when the entry is shorter than a video sample entry's
// fixed fields or its size field disagrees with its bytes; the entry is then
// unchanged.
int EditVideoSampleEntry(const SampleEntryEdits& edits, std::vector<uint8_t>* entry);

// A timecode track as QuickTime writes it: one sample (the frame number of
// the start timecode, TimecodeSample) lasting the whole movie.
struct TimecodeTrackSpec {
  uint32_t movieTimeScale = 0;
  uint64_t movieDuration = 0;   // the track's length in the movie time scale
  uint32_t timeScale = 0;       // of the timecode media: frames last frameDuration units of it
  uint32_t frameDuration = 0;
  uint64_t mediaDuration = 0;   // in timeScale
  uint8_t framesPerSecond = 0;  // the counting rate (30 for 29.97)
  bool dropFrame = false;
  uint64_t sampleOffset = 0;    // where the sample's four bytes are in the file
};

// The whole 'trak' box, track id 0 (the movie it joins numbers it).
std::vector<uint8_t> TimecodeTrack(const TimecodeTrackSpec& spec);

// The timecode sample: the start as a frame count, big-endian.
std::vector<uint8_t> TimecodeSample(uint32_t frameNumber);

}  // namespace mh::media
