#include "platform/media/FFmpegLog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/media/FFmpegCompat.h"
#include "platform/media/StandardError.h"

namespace mh::media {
namespace {

// A message is known by its context's name and its format text, so that the
// same report about other numbers (another block, another frame) is the same
// message; a message formatted elsewhere ("%s") by its text.
struct LogState {
  std::mutex mutex;
  std::unordered_map<std::string, long long> seen;  // times each message came
  int lines = 0;          // lines the current command has written
  bool leftOut = false;   // the current command's notice is written
};

// Distinct messages counted; past this many, new ones are written without
// being counted (FFmpeg has far fewer format texts than this).
constexpr size_t kCountedMessages = 4096;

LogState& State() {
  static LogState* state = new LogState();  // never destroyed: threads may log at exit
  return *state;
}

void WriteAll(const std::string& text) { WriteDiagnostic(text); }

bool PowerOfTwo(long long n) { return n > 0 && (n & (n - 1)) == 0; }

void BoundedLog(void* context, int level, const char* format, va_list args) {
  if (level > av_log_get_level() || !format) return;
  char text[1024];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) return;
  // "[h264] message": the context's name without its address.
  std::string name;
  if (context) {
    const AVClass* avc = *static_cast<AVClass**>(context);
    if (avc && avc->item_name) name = std::string("[") + avc->item_name(context) + "] ";
  }
  std::string line = name + std::string(text, std::min<size_t>(size_t(n), sizeof text - 1));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // Messages can carry bytes from the file (names, tags): nothing but
  // printable text reaches standard error.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  const std::string key = name + (std::string_view(format).substr(0, 2) == "%s" ? line : format);

  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The 1st, 2nd, 4th, 8th ... time a message comes it is written, with its
  // count: a message that comes a million times takes twenty lines.
  long long count = 1;
  if (auto it = s.seen.find(key); it != s.seen.end()) count = ++it->second;
  else if (s.seen.size() < kCountedMessages) s.seen.emplace(key, 1);
  if (!PowerOfTwo(count)) return;
  if (s.lines >= kLogLinesPerCommand) {
    if (!s.leftOut) WriteAll("movie-helper: further FFmpeg messages of this command left out\n");
    s.leftOut = true;
    return;
  }
  if (count > 1) line += " (" + std::to_string(count) + " times)";
  if (line.size() >= kLogLineBytes) line = line.substr(0, kLogLineBytes - 4) + "...";
  WriteAll(line + "\n");
  ++s.lines;
}

}  // namespace

void QuietFFmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(&BoundedLog);
  });
}

void ResetLogBudget() {
  QuietFFmpegLog();
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lines = 0;
  s.leftOut = false;
}

}  // namespace mh::media
