#pragma once
// What a host application links to drive the helper: start and stop it, one
// typed method per command, and the surfaces frames travel in.
//
// Each method writes its command in one piece (all tokens and the final
// newline in one write, as the helper requires) and, for commands that answer,
// reads exactly one reply line and parses it (Replies.h). Setters write no
// reply and return whether the command could be sent.
//
// Lines that are not the awaited reply:
//   "fail fail"  the helper hit its stall limit and discarded all queued input,
//                the pending command included; the call returns an Error saying
//                so, and the next command starts afresh.
//   "done"       the helper is ending (quit, help, hang-up, signal); the call
//                returns an Error and running() turns false.
// Any other line that does not parse is returned as an Error naming the line.
// A reply that does not arrive within replyTimeout() is an Error too; after a
// time-out the stream may be out of step, so a host should Stop() the helper.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Installed as <movie-helper/Client.h>: the headers of the client include each
// other from their own folder.
#include "HelperProcess.h"
#include "Replies.h"
#include "Result.h"
#include "SurfaceMappings.h"

namespace mh {
class Surface;
}

namespace mh::client {

// Result for commands that write nothing back: true, or why it was not sent.
using Sent = Result<bool>;

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops the helper if it still runs.
  ~Client();

  // The helper binary to start, by one rule: `binary` when it is not empty;
  // else the environment variable MOVIE_HELPER when it is set and not empty;
  // else movie-helper in the bin/ folder of the prefix the client library is
  // installed in, found from the library's own file at run time, so that an
  // installed tree still works after it has been moved. Empty when no step
  // gives a path (a client library used from a build tree, not installed).
  static std::string HelperBinary(const std::string& binary = {});

  // Starts the helper that HelperBinary(binary) names; `args` are queued by
  // the helper as commands.
  Sent Start(const std::string& binary = {}, const std::vector<std::string>& args = {});
  // Sends quit, reads up to "done" and waits for the exit; the exit status, or
  // nothing when the helper had to be killed or was not running.
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running() const { return process_.running() && !ended_; }

  void setReplyTimeout(std::chrono::milliseconds timeout) { replyTimeout_ = timeout; }
  std::chrono::milliseconds replyTimeout() const { return replyTimeout_; }
  HelperProcess& process() { return process_; }

  // Read side.
  Result<std::optional<StreamInfo>> OpenRead(const std::string& path);          // ofrd
  Result<FrameRead> ReadFrame(int32_t frame);                                   // rdfr
  Sent SetReadAhead(int32_t depth);                                             // rdex
  Sent SetPreview(bool on);                                                     // prvw
  Sent Close();                                                                 // clof

  // Write side.
  Result<std::vector<std::string>> CodecList();                                 // gtcl
  Result<WriteOpened> OpenWrite(const std::string& path, int32_t width, int32_t height,
                                float frameRate, const std::string& codec, int32_t dataRate,
                                int32_t keyFrameInterval);                      // ofwr
  Result<std::optional<PixelFormatChoice>> ChoosePixelFormat(int32_t pixelType);  // gpix
  Result<std::optional<int32_t>> WriteFrame(int32_t frame, uint32_t surfaceId);   // wrfr
  Sent SetColors(int32_t colorMatrix, int32_t significantBits);                 // cols
  Sent SetSignificantBits(int32_t bits);                                        // sgbt
  Result<bool> CopyAudio(const std::string& path, int32_t firstFrame,
                         int32_t lastFrame);                                    // cpst

  // Properties.
  Result<Meta> GetMeta();                                                       // gtmd
  Sent SetMeta(int32_t width, int32_t height, float frameRate, const std::string& codec);  // stmd
  Result<int32_t> GetInterlace();                                               // gtil
  Sent SetInterlace(int32_t code);                                              // stil
  Result<FrameTimes> GetFrameTimes();                                           // gtfd
  Sent SetFrameTimes(int64_t timeScale, const std::vector<int64_t>& times);     // stfd
  Result<std::optional<AudioInfo>> GetAudioInfo();                              // gtad
  Result<Name> AudioFormatName();                                               // audn
  Result<Name> VideoCodecName();                                                // vidn

  // Information. Help ends the helper's run (it then writes "Exiting..." and
  // "done"); Quit ends it without a reply.
  Result<std::string> Version();                                                // vers
  Result<std::string> Info();                                                   // info
  Result<std::vector<std::string>> Help();                                      // help
  // The words added to the protocol after version 1.1 that this helper speaks.
  Result<std::vector<AddedWord>> AddedWords();                                  // gtwd
  Sent Quit();                                                                  // quit

  // Additions of 1.2: what the movie says of its picture (rotation, colour,
  // mastering display), and frames delivered upright from the next OpenRead
  // (width and height swapped where the movie turns by a quarter).
  Result<std::optional<PictureInfo>> GetPicture();                              // gtpd
  Sent SetUpright(bool on);                                                     // uprt
  // Delivery (added in 1.2; see AddedWords). Each answers good or fail.
  // The start timecode of the movie being written, "hh:mm:ss:ff" (';' before
  // the frames for drop-frame), counted at the movie's rate.
  Result<bool> SetStartTimecode(const std::string& timecode);                   // sttc
  // The start timecode of the movie open for reading; nothing when it has none.
  Result<std::optional<std::string>> StartTimecode();                           // gttc
  // After OpenWrite, before the first frame: colour as ISO/IEC 23091-2 code
  // points, the mastering display (x, y chromaticities of red, green, blue
  // and the white point in 0.00002, luminance in 0.0001 cd/m²) and light
  // levels.
  Result<bool> SetColourCodes(int32_t primaries, int32_t transfer, int32_t matrix);  // colx
  struct MasteringDisplay {
    uint16_t red[2], green[2], blue[2], whitePoint[2];
    uint32_t maxLuminance, minLuminance;
  };
  Result<bool> SetMasteringDisplay(const MasteringDisplay& display);           // mdcv
  Result<bool> SetContentLight(uint16_t maxContent, uint16_t maxFrameAverage);  // clli

  // Surfaces. A looked-up surface is mapped read-only and stays readable for as
  // long as the handle is held, also after the helper has released its name.
  // Its pixels are the frame's until three more frame replies have arrived:
  // for a host that reads each frame before its next ReadFrame.
  static std::shared_ptr<Surface> MapSurface(uint32_t id);
  // The surface a frame reply has just named, from this client's mappings
  // (SurfaceMappings::Map): a surface the helper writes again is not mapped
  // again. Keep() the frame before the next ReadFrame to hold its pixels
  // longer. Stop drops the mappings.
  MappedFrame MapFrame(uint32_t id) { return mappings_.Map(id); }
  SurfaceMappings& mappings() { return mappings_; }
  // A surface to fill for WriteFrame; its name goes when the last handle does,
  // so keep it until the wrfr reply has arrived.
  static std::shared_ptr<Surface> CreateSurface(uint32_t width, uint32_t height,
                                                uint32_t bytesPerRow, uint32_t pixelFormat);

  // The command text for `tokens`: blank-separated, a token holding a blank
  // or newline in double quotes, one final newline. An Error when a token can
  // not be carried (empty, holding a double quote or a zero byte, or longer
  // than 4095 bytes).
  static Result<std::string> FormatCommand(const std::vector<std::string>& tokens);

 private:
  Sent Send(const std::vector<std::string>& tokens);
  // Sends and returns the next reply line, skipping nothing.
  Result<std::string> Request(const std::vector<std::string>& tokens);

  HelperProcess process_;
  SurfaceMappings mappings_;
  std::chrono::milliseconds replyTimeout_ = std::chrono::seconds(60);
  bool ended_ = false;
};

// Text for numbers as the helper reads them.
std::string FormatFloat(float value);

}  // namespace mh::client
