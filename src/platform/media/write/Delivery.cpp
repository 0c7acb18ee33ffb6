/*
 * Turns a picture description into encoder settings, frame flags and edits of the finished movie
 * box, so that the coded stream and the container agree. ParseTimecode turns the start timecode
 * text into a frame count and a rate, which AddTimecodeTrack later uses to build a track.
 * DescribeToEncoder sets up the codec context before it is opened, and DescribePicture marks a
 * frame with the same fields and colour. DescribeSampleEntry and AddTimecodeTrack work on the
 * movie box afterwards. The functions keep no state between calls; what they share travels in the
 * description structs.
 */
#include "platform/media/write/Delivery.h"

#include <cmath>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/media/FourCC.h"
#include "platform/media/boxes/BoxEditor.h"

namespace mh::media {
namespace {

// One field of a timecode: two decimal digits.
bool TwoDigits(std::string_view s, int* out) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() != 2 || !digit(s[0]) || !digit(s[1])) return false;
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

// The master display and light levels as libx264 and libx265 take them in
// their parameter strings.
std::string HdrParameters(HdrCarriage carriage, const PictureDescription& d) {
  std::string p;
  if (d.mastering.present) {
    const MasteringDisplay& m = d.mastering;
    auto xy = [](const uint16_t (&v)[2]) {
      return "(" + std::to_string(v[0]) + "," + std::to_string(v[1]) + ")";
    };
    p += carriage == HdrCarriage::X265 ? "master-display=" : "mastering-display=";
    // The primaries array is read in the order green, blue, red, which is also the order of the
    // text.
    p += "G" + xy(m.primaries[0]) + "B" + xy(m.primaries[1]) + "R" + xy(m.primaries[2]) + "WP" +
         xy(m.whitePoint) + "L(" + std::to_string(m.maxLuminance) + "," + std::to_string(m.minLuminance) + ")";
  }
  if (d.light.present) {
    if (!p.empty()) p += ":";
    p += carriage == HdrCarriage::X265 ? "max-cll=" : "cll=";
    p += std::to_string(d.light.maxContent) + "," + std::to_string(d.light.maxFrameAverage);
  }
  return p;
}

}  // namespace

// The result is built in a local and copied out only at the end, so a refused text leaves *out
// untouched.
int ParseTimecode(std::string_view text, double frameRate, TimecodeStart* out) {
  // Written as a negated comparison so that a NaN rate is refused too.
  if (!(frameRate > 0) || text.size() != 11 || text[2] != ':' || text[5] != ':' ||
      (text[8] != ':' && text[8] != ';'))
    return AVERROR(EINVAL);
  int hh = 0, mm = 0, ss = 0, ff = 0;
  if (!TwoDigits(text.substr(0, 2), &hh) || !TwoDigits(text.substr(3, 2), &mm) ||
      !TwoDigits(text.substr(6, 2), &ss) || !TwoDigits(text.substr(9, 2), &ff))
    return AVERROR(EINVAL);
  TimecodeStart t;
  t.dropFrame = text[8] == ';';
  // A whole number of frames a second, or n × 1000/1001.
  const double ntsc = frameRate * 1001.0 / 1000.0;
  // 29.97 is 0.03 away from 30 and fails here, but 29.97 × 1.001 = 29.99997 passes the next test
  // and gives 30 frames counted, each 1001 units of 30000.
  if (std::fabs(frameRate - std::round(frameRate)) < 1e-3) {
    t.framesPerSecond = int(std::lround(frameRate));
    t.timeScale = uint32_t(t.framesPerSecond);
    t.frameDuration = 1;
    if (t.dropFrame) return AVERROR(EINVAL);  // drop-frame counts NTSC rates only
  } else if (std::fabs(ntsc - std::round(ntsc)) < 1e-3) {
    t.framesPerSecond = int(std::lround(ntsc));
    t.timeScale = uint32_t(t.framesPerSecond) * 1000;
    t.frameDuration = 1001;
  } else {
    return AVERROR(EINVAL);
  }
  const int fps = t.framesPerSecond;
  // The upper limit of 255 matters because AddTimecodeTrack narrows the counting rate to uint8_t.
  if (fps < 1 || fps > 255 || hh > 23 || mm > 59 || ss > 59 || ff >= fps) return AVERROR(EINVAL);
  uint32_t frame = uint32_t(((hh * 60 + mm) * 60 + ss) * fps + ff);
  if (t.dropFrame) {
    if (fps % 30 != 0) return AVERROR(EINVAL);
    // Two frame numbers (four at 60) are left out at the start of every
    // minute but each tenth.
    const int dropped = fps / 15;
    // At 30 a second, 00:01:00;00 and 00:01:00;01 name no frame, while 00:10:00;00 does.
    if (ss == 0 && ff < dropped && mm % 10 != 0) return AVERROR(EINVAL);
    const int minutes = hh * 60 + mm;
    // Takes out the numbers skipped so far: 00:01:00;02 is 1802 - 2 = 1800, right after
    // 00:00:59;29 at 1799. 01:00:00;00 is 108000 - 2 × (60 - 6) = 107892.
    frame -= uint32_t(dropped * (minutes - minutes / 10));
  }
  t.frameNumber = frame;
  t.present = true;
  *out = t;
  return 0;
}

bool TopFieldFirst(const PictureDescription& d) {
  return d.fieldCount == 2 && (d.fieldDetail == 1 || d.fieldDetail == 9);
}

int DescribeToEncoder(const EncoderEntry& entry, const PictureDescription& d, AVCodecContext* ctx,
                      DictionaryPtr& options) {
  if (d.fieldCount == 2) {
    if (entry.fields == FieldCoding::Refused) return AVERROR(EINVAL);
    if (entry.fields == FieldCoding::Interlaced)
      ctx->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
  }
  if (d.hasColour) {
    ctx->color_primaries = static_cast<AVColorPrimaries>(d.colour.primaries);
    ctx->color_trc = static_cast<AVColorTransferCharacteristic>(d.colour.transfer);
    ctx->colorspace = static_cast<AVColorSpace>(d.colour.matrix);
  }
  // Fields and colour are already on the context by now; for these encoders the light levels are
  // left to the boxes.
  if (entry.hdr == HdrCarriage::None) return 0;
  std::string hdr = HdrParameters(entry.hdr, d);
  // libx264 says which field comes first only in a picture timing SEI.
  if (d.fieldCount == 2 && entry.hdr == HdrCarriage::X264) hdr += hdr.empty() ? "pic-struct=1" : ":pic-struct=1";
  if (hdr.empty()) return 0;
  const char* key = entry.hdr == HdrCarriage::X265 ? "x265-params" : "x264-params";
  const AVDictionaryEntry* given = av_dict_get(options.get(), key, nullptr, 0);
  // Parameters already in the options are kept, with the new ones joined on after a colon.
  const std::string value = given && given->value[0] ? std::string(given->value) + ":" + hdr : hdr;
  return DictSet(options, key, value.c_str());
}

void DescribePicture(const PictureDescription& d, AVFrame* picture) {
  picture->interlaced_frame = d.fieldCount == 2;
  picture->top_field_first = TopFieldFirst(d);
  if (d.hasColour) {
    picture->color_primaries = static_cast<AVColorPrimaries>(d.colour.primaries);
    picture->color_trc = static_cast<AVColorTransferCharacteristic>(d.colour.transfer);
    picture->colorspace = static_cast<AVColorSpace>(d.colour.matrix);
  }
}

int DescribeSampleEntry(const FinishedDescription& d, MovieBox& movie) {
  SampleEntryEdits edits;
  if (d.entry) {
    edits.vendor = d.entry->vendor;
    edits.compressorName = CompressorName(*d.entry, d.encoderFormat);
  }
  const PictureDescription& p = d.picture;
  // Written for progressive pictures as well, unlike the boxes below, which need their values to
  // be present.
  edits.extensions.emplace_back(FourCC("fiel"), FieldPayload(p.fieldCount, p.fieldDetail));
  if (p.hasColour) {
    ColourCodes codes = p.colour;
    // The range comes from the finished stream, replacing whatever the picture's colour codes
    // hold.
    codes.fullRange = d.fullRange;
    edits.extensions.emplace_back(FourCC("colr"), ColourPayload(codes));
  }
  if (p.mastering.present) edits.extensions.emplace_back(FourCC("mdcv"), MasteringDisplayPayload(p.mastering));
  if (p.light.present) edits.extensions.emplace_back(FourCC("clli"), ContentLightPayload(p.light));
  return movie.EditVideoSampleEntry(
      [&](std::vector<uint8_t>* entry) { return EditVideoSampleEntry(edits, entry); });
}

int AddTimecodeTrack(const FinishedDescription& d, MovieBoxEditor& editor) {
  if (!d.timecode.present) return 0;
  const TimecodeStart& t = d.timecode;
  // The scale is the divisor of the rescale below.
  if (d.movieTimeScale == 0) return AVERROR(EINVAL);
  TimecodeTrackSpec spec;
  spec.movieTimeScale = d.movieTimeScale;
  spec.movieDuration = uint64_t(std::max<int64_t>(d.videoEnd, 0));
  spec.timeScale = t.timeScale;
  spec.frameDuration = t.frameDuration;
  // The same length in timecode units: 6000 at a movie scale of 600 is 10 seconds, so 300000 at
  // 30000.
  spec.mediaDuration = uint64_t(av_rescale(int64_t(spec.movieDuration), t.timeScale, d.movieTimeScale));
  spec.framesPerSecond = uint8_t(t.framesPerSecond);
  spec.dropFrame = t.dropFrame;
  // Must come before the track is built, since it fills in the sample offset that TimecodeTrack
  // reads from the spec.
  const int status = editor.AppendMediaData(TimecodeSample(t.frameNumber), &spec.sampleOffset);
  if (status < 0) return status;
  uint32_t id = 0;
  return editor.movie().AddReferencedTrack(TimecodeTrack(spec), FourCC("tmcd"), &id);
}

}  // namespace mh::media
