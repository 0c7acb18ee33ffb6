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

bool FdByteSource::Await(int milliseconds) {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, milliseconds) > 0;
}

ReadOutcome ReadTokens(ByteSource& input, CommandQueue& queue, bool* activity) {
  std::string token;
  token.reserve(kMaxTokenBytes);
  bool inQuotes = false;
  // Set once a token has been cut at kMaxTokenBytes: the rest of it is dropped
  // up to its real end. Were the rest a token of its own, a host passing a
  // long untrusted name would let the name's tail run as commands.
  bool droppingRest = false;
  auto endToken = [&] {
    droppingRest = false;
    if (token.empty()) return;
    queue.Push(std::move(token));
    token.clear();
    *activity = true;
  };
  for (;;) {
    uint8_t c = 0;
    switch (input.Next(&c)) {
      case ByteSource::Result::Dry:
        if ((!token.empty() || inQuotes || droppingRest) && input.Await(kTokenRestWaitMs)) continue;
        return ReadOutcome::Drained;
      case ByteSource::Result::Stop: return ReadOutcome::Stop;
      case ByteSource::Result::Byte: break;
    }
    if (c == '"') {
      // Opening drops the quote and goes on; closing ends the token at once.
      if (inQuotes) endToken();
      inQuotes = !inQuotes;
    } else if (!inQuotes && (c == '\n' || c == ' ')) {
      endToken();
    } else if (droppingRest) {
      // A zero byte here is dropped too: it must not start a token inside the rest.
    } else if (c == 0) {
      endToken();
    } else if (token.size() >= kMaxTokenBytes) {
      endToken();
      droppingRest = true;
    } else {
      token.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace mh
