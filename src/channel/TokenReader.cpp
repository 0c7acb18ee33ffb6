#include "channel/TokenReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace mh {

ByteSource::Result FdByteSource::Next(uint8_t* out) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, 0);
  if (ready < 0) return errno == EINTR ? Result::Dry : Result::Stop;
  if (ready == 0) return Result::Dry;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return Result::Stop;
  if (!(p.revents & POLLIN)) return Result::Dry;
  ssize_t n;
  do {
    n = read(fd_, out, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? Result::Byte : Result::Stop;
}

ReadOutcome ReadTokens(ByteSource& input, CommandQueue& queue, bool* activity) {
  std::string token;
  token.reserve(kMaxTokenBytes);
  bool inQuotes = false;
  auto endToken = [&] {
    if (token.empty()) return;
    queue.Push(std::move(token));
    token.clear();
    *activity = true;
  };
  for (;;) {
    uint8_t c = 0;
    switch (input.Next(&c)) {
      case ByteSource::Result::Dry: return ReadOutcome::Drained;
      case ByteSource::Result::Stop: return ReadOutcome::Stop;
      case ByteSource::Result::Byte: break;
    }
    if (c == '"') {
      // Opening drops the quote and goes on; closing ends the token at once.
      if (inQuotes) endToken();
      inQuotes = !inQuotes;
    } else if (c == 0 || token.size() >= kMaxTokenBytes ||
               (!inQuotes && (c == '\n' || c == ' '))) {
      endToken();
    } else {
      token.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace mh
