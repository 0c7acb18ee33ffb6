/*
 * Drives the helper process through text lines. A command method turns its arguments into tokens,
 * Send checks, frames and writes them, and Request then also takes one line of output, which
 * Parsed gives to the parser for that command. Replies are matched to commands by order alone, so
 * calls on one client must not overlap, and a reply left unread would be taken for the next one.
 * ended_ records that "done" or the end of output was seen, which can be before the process has
 * been reaped; Start clears it, and Stop collects the exit status.
 */
#include "client/Client.h"

#include <algorithm>
#include <charconv>
#include <csignal>

#include "platform/surface/Surface.h"

namespace mh::client {

namespace {

// Counted without the quotes FormatCommand adds. The helper's reader cuts an overlong token and
// drops its tail, which would turn a long path into a different one, so such tokens are refused
// before sending.
constexpr size_t kMaxToken = 4095;

// For integers only: std::to_string would give a float six fixed decimals, so floats go through
// FormatFloat.
template <typename T>
std::string Num(T v) {
  return std::to_string(v);
}

// Unwraps a request and hands the line to `parse`.
template <typename Parse>
auto Parsed(Result<std::string> line, Parse parse) -> decltype(parse(std::string_view())) {
  // A failed exchange passes its error on without calling the parser. The parser gets a view into
  // `line`, which dies with this call, so its result must own any text it keeps.
  if (!line) return Error{line.error()};
  return parse(line.value());
}

}  // namespace

// Without a precision, to_chars gives the shortest text that reads back as the same float,
// whatever the locale: 23.976f becomes "23.976" and 25.0f becomes "25".
std::string FormatFloat(float value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

Client::~Client() {
  if (running()) Stop(std::chrono::seconds(2));
}

Sent Client::Start(const std::string& binary, const std::vector<std::string>& args) {
  // Asks the process rather than running(): after "done" the helper may still need reaping, and
  // Stop must do that before a new start.
  if (process_.running()) return Error{"the helper is already running"};
  const std::string path = HelperBinary(binary);
  if (path.empty()) return Error{"no helper binary: give its path or set MOVIE_HELPER"};
  ended_ = false;
  // A failed exec is reported here too, since HelperProcess::Start waits for the child's exec to
  // succeed or send back its errno.
  if (!process_.Start(path, args)) return Error{"cannot start " + path};
  return true;
}

std::optional<int> Client::Stop(std::chrono::milliseconds timeout) {
  mappings_.Clear();
  // A helper already waited for gives its stored status again; with no process to wait for, the
  // result is empty.
  if (!process_.running()) return process_.Wait(std::chrono::milliseconds(0));
  // The result can be ignored: if quit does not get through, closing the input below ends the run
  // as well.
  if (!ended_) Send({"quit"});
  process_.CloseInput();
  // One deadline covers both draining and waiting: with 10 s allowed, 4 s spent reading leaves 6 s
  // for the exit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Drain what is left on the way out ("Exiting...", "done").
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = process_.ReadLine(left);
    if (!line) break;
    if (*line == "done") ended_ = true;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Past the deadline the time left is negative and becomes 0; Wait still checks once, so a helper
  // that has just exited gives its status instead of being killed.
  if (auto status = process_.Wait(std::max(left, std::chrono::milliseconds(0)))) return status;
  process_.Kill(SIGKILL);
  // Reaps the killed process so that Start can be used again; its status is not returned.
  process_.Wait(std::chrono::seconds(10));
  return std::nullopt;
}

// {"ofrd", "/a b.mov"} becomes ofrd "/a b.mov" and a newline.
Result<std::string> Client::FormatCommand(const std::vector<std::string>& tokens) {
  std::string text;
  for (const std::string& t : tokens) {
    // The reader never produces an empty token, so the arguments after it would move up one place.
    if (t.empty()) return Error{"an empty argument cannot be sent"};
    if (t.size() > kMaxToken) return Error{"an argument is longer than 4095 bytes"};
    // The framing has no escape: a quote would open or close a quoted stretch, and a zero byte
    // would end the token.
    if (t.find('"') != std::string::npos || t.find('\0') != std::string::npos)
      return Error{"an argument holds a double quote or a zero byte"};
    if (!text.empty()) text.push_back(' ');
    if (t.find_first_of(" \n") != std::string::npos) {
      text += '"' + t + '"';
    } else {
      text += t;
    }
  }
  // Ends the last token; without it the reader would wait briefly for more and then drop the
  // token.
  text.push_back('\n');
  return text;
}

Sent Client::Send(const std::vector<std::string>& tokens) {
  if (ended_ || !process_.running()) return Error{"the helper is not running"};
  // Formatting comes first, so a refused token leaves nothing half written. Success means the
  // bytes were written, not that the command was carried out.
  auto text = FormatCommand(tokens);
  if (!text) return Error{text.error()};
  if (!process_.Write(text.value())) return Error{"the helper's input is closed"};
  return true;
}

// `tokens` must not be empty, because the error texts name tokens[0].
Result<std::string> Client::Request(const std::vector<std::string>& tokens) {
  if (auto sent = Send(tokens); !sent) return Error{sent.error()};
  auto line = process_.ReadLine(replyTimeout_);
  if (!line) {
    // An output that has ended belongs to a helper on its way out, even if it
    // has not been reaped yet; silence on an open output is a time-out.
    if (!process_.outputEnded()) return Error{"no reply to " + tokens[0] + " in time"};
    // Gives the helper up to a second to exit so that its status is stored for Stop. ended_ is set
    // either way, and later sends fail at once.
    process_.Wait(std::chrono::seconds(1));
    ended_ = true;
    return Error{"the helper ended before replying to " + tokens[0]};
  }
  if (*line == "fail fail")
    return Error{"the helper discarded its queued input after a stall; " + tokens[0] +
                 " was not run"};
  // The process may still be exiting; Stop then skips quit and the draining and only waits.
  if (*line == "done") {
    ended_ = true;
    return Error{"the helper ended before replying to " + tokens[0]};
  }
  return std::move(*line);
}

Result<std::optional<StreamInfo>> Client::OpenRead(const std::string& path) {
  return Parsed(Request({"ofrd", path}), ParseOpenRead);
}
Result<FrameRead> Client::ReadFrame(int32_t frame) {
  return Parsed(Request({"rdfr", Num(frame)}), ParseReadFrame);
}
// Setters return after the write. Waiting for a line here would run into the time-out, as none is
// sent.
Sent Client::SetReadAhead(int32_t depth) { return Send({"rdex", Num(depth)}); }
Sent Client::SetPreview(bool on) { return Send({"prvw", on ? "1" : "0"}); }
Sent Client::Close() { return Send({"clof"}); }

Result<std::vector<std::string>> Client::CodecList() {
  return Parsed(Request({"gtcl"}), ParseCodecList);
}
// The helper gets these by position. An empty path or codec is refused by FormatCommand before
// anything is written.
Result<WriteOpened> Client::OpenWrite(const std::string& path, int32_t width, int32_t height,
                                      float frameRate, const std::string& codec, int32_t dataRate,
                                      int32_t keyFrameInterval) {
  return Parsed(Request({"ofwr", path, Num(width), Num(height), FormatFloat(frameRate), codec,
                         Num(dataRate), Num(keyFrameInterval)}),
                ParseOpenWrite);
}
Result<std::optional<PixelFormatChoice>> Client::ChoosePixelFormat(int32_t pixelType) {
  return Parsed(Request({"gpix", Num(pixelType)}), ParseChoosePixelFormat);
}
// Id 4294967295 is sent as -1, and 2147483648 as -2147483648.
Result<std::optional<int32_t>> Client::WriteFrame(int32_t frame, uint32_t surfaceId) {
  // The helper reads the id as a signed 32-bit number: ids above 2^31 - 1
  // travel as their two's-complement value.
  return Parsed(Request({"wrfr", Num(frame), Num(static_cast<int32_t>(surfaceId))}),
                ParseWriteFrame);
}
Sent Client::SetColors(int32_t colorMatrix, int32_t significantBits) {
  return Send({"cols", Num(colorMatrix), Num(significantBits)});
}
Sent Client::SetSignificantBits(int32_t bits) { return Send({"sgbt", Num(bits)}); }
Result<bool> Client::CopyAudio(const std::string& path, int32_t firstFrame, int32_t lastFrame) {
  return Parsed(Request({"cpst", path, Num(firstFrame), Num(lastFrame)}), ParseCopyAudio);
}

Result<Meta> Client::GetMeta() { return Parsed(Request({"gtmd"}), ParseMeta); }
Sent Client::SetMeta(int32_t width, int32_t height, float frameRate, const std::string& codec) {
  return Send({"stmd", Num(width), Num(height), FormatFloat(frameRate), codec});
}
Result<int32_t> Client::GetInterlace() { return Parsed(Request({"gtil"}), ParseInterlace); }
Sent Client::SetInterlace(int32_t code) { return Send({"stil", Num(code)}); }
Result<FrameTimes> Client::GetFrameTimes() { return Parsed(Request({"gtfd"}), ParseFrameTimes); }
// The count goes first to tell how many times follow the scale: two times of 1001 at scale 30000
// give "stfd 2 30000 1001 1001".
Sent Client::SetFrameTimes(int64_t timeScale, const std::vector<int64_t>& times) {
  std::vector<std::string> tokens{"stfd", Num(times.size()), Num(timeScale)};
  for (int64_t t : times) tokens.push_back(Num(t));
  return Send(tokens);
}
Result<std::optional<AudioInfo>> Client::GetAudioInfo() {
  return Parsed(Request({"gtad"}), ParseAudioInfo);
}
Result<Name> Client::AudioFormatName() {
  return Parsed(Request({"audn"}), [](std::string_view l) { return ParseName("audn", l); });
}
Result<Name> Client::VideoCodecName() {
  return Parsed(Request({"vidn"}), [](std::string_view l) { return ParseName("vidn", l); });
}

Result<std::string> Client::Version() { return Parsed(Request({"vers"}), ParseVersion); }
Result<std::string> Client::Info() {
  return Parsed(Request({"info"}), [](std::string_view l) -> Result<std::string> {
    if (l.empty()) return Error{"empty info line"};
    return std::string(l);
  });
}
// Reads only the help line. The closing lines stay unread and ended_ stays false until a later
// Request or Stop meets "done".
Result<std::vector<std::string>> Client::Help() {
  return Parsed(Request({"help"}), ParseHelp);
}
Result<std::vector<AddedWord>> Client::AddedWords() {
  return Parsed(Request({"gtwd"}), ParseAddedWords);
}
Sent Client::Quit() { return Send({"quit"}); }

Result<std::optional<PictureInfo>> Client::GetPicture() {
  return Parsed(Request({"gtpd"}), ParsePicture);
}
Sent Client::SetUpright(bool on) { return Send({"uprt", on ? "1" : "0"}); }
// An Error means the exchange failed, while a value of false is the helper's "fail", so callers
// must check both the Result and its value. The same holds for the other good-or-fail commands.
Result<bool> Client::SetStartTimecode(const std::string& timecode) {
  return Parsed(Request({"sttc", timecode}), [](std::string_view l) { return ParseGoodOrFail("sttc", l); });
}
Result<std::optional<std::string>> Client::StartTimecode() {
  return Parsed(Request({"gttc"}), ParseStartTimecode);
}
Result<bool> Client::SetColourCodes(int32_t primaries, int32_t transfer, int32_t matrix) {
  return Parsed(Request({"colx", Num(primaries), Num(transfer), Num(matrix)}),
                [](std::string_view l) { return ParseGoodOrFail("colx", l); });
}
// Sent by position, x before y and maximum before minimum luminance. In the units given in the
// header, a red x of 0.68 is 34000 and 1000 cd/m² is 10000000.
Result<bool> Client::SetMasteringDisplay(const MasteringDisplay& d) {
  return Parsed(Request({"mdcv", Num(d.red[0]), Num(d.red[1]), Num(d.green[0]), Num(d.green[1]),
                         Num(d.blue[0]), Num(d.blue[1]), Num(d.whitePoint[0]), Num(d.whitePoint[1]),
                         Num(d.maxLuminance), Num(d.minLuminance)}),
                [](std::string_view l) { return ParseGoodOrFail("mdcv", l); });
}
Result<bool> Client::SetContentLight(uint16_t maxContent, uint16_t maxFrameAverage) {
  return Parsed(Request({"clli", Num(maxContent), Num(maxFrameAverage)}),
                [](std::string_view l) { return ParseGoodOrFail("clli", l); });
}

// Sends no command and bypasses mappings_, so Stop does not drop the handle returned here, unlike
// the mappings behind MapFrame.
std::shared_ptr<Surface> Client::MapSurface(uint32_t id) { return Surface::Lookup(id, false); }
std::shared_ptr<Surface> Client::CreateSurface(uint32_t width, uint32_t height,
                                               uint32_t bytesPerRow, uint32_t pixelFormat) {
  return Surface::Create(width, height, bytesPerRow, pixelFormat);
}

}  // namespace mh::client
