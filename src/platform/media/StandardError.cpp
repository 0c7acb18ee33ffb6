#include "platform/media/StandardError.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace mh::media {
namespace {

std::mutex& WriteMutex() {
  static std::mutex* mutex = new std::mutex();  // never destroyed: threads may log at exit
  return *mutex;
}
uint64_t dropped = 0;        // lines, under the mutex
uint64_t droppedTold = 0;    // of those, how many a notice has reported

// One attempt, no waiting: true when all of `text` went out. A pipe takes a
// write of at most PIPE_BUF bytes whole or not at all; longer text is
// written in such pieces, and a line cut short by a full pipe is ended so
// that the next one starts on its own line.
bool WriteNow(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    pollfd fd{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&fd, 1, 0) != 1 || !(fd.revents & POLLOUT)) break;
    const size_t piece = std::min<size_t>(text.size() - done, PIPE_BUF);
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == text.size()) return true;
  if (done > 0 && text[done - 1] != '\n') (void)!::write(STDERR_FILENO, "\n", 1);
  return false;
}

size_t Lines(std::string_view text) {
  const size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return std::max<size_t>(n, 1);
}

// std::cerr's buffer: collects a line, then hands it to WriteDiagnostic.
// Each thread collects its own line (the decode-ahead thread writes too), so
// lines of two threads never mix.
class DiagnosticBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    line_.push_back(static_cast<char>(c));
    if (c == '\n') Flush();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
  }
  int sync() override {
    // std::cerr is unit-buffered: every insertion syncs; only whole lines go.
    return 0;
  }

 private:
  void Flush() {
    WriteDiagnostic(line_);
    line_.clear();
  }
  static thread_local std::string line_;
};

thread_local std::string DiagnosticBuffer::line_;

}  // namespace

void WriteDiagnostic(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(WriteMutex());
  if (dropped > droppedTold) {
    const std::string notice = "movie-helper: " + std::to_string(dropped - droppedTold) +
                               " lines of diagnostics dropped: standard error was full\n";
    if (!WriteNow(notice)) {
      dropped += Lines(text);
      return;
    }
    droppedTold = dropped;
  }
  if (!WriteNow(text)) dropped += Lines(text);
}

uint64_t DroppedDiagnosticLines() {
  std::lock_guard<std::mutex> lock(WriteMutex());
  return dropped;
}

void MakeStandardErrorNonBlocking() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  }
  // Otherwise (a file, a terminal, a socket) the poll before each write
  // keeps a full one from blocking us.
  static DiagnosticBuffer* buffer = new DiagnosticBuffer();  // lives as long as std::cerr
  std::cerr.rdbuf(buffer);
  std::clog.rdbuf(buffer);
}

}  // namespace mh::media
