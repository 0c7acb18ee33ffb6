#pragma once
// First-in first-out queue of command tokens between the input reader and the
// executor. Tokens are 1 to kMaxTokenBytes bytes and never hold a double quote
// when they come from standard input (command-line tokens are kept as given).

#include <cstddef>
#include <deque>
#include <string>

#include "protocol/Tokens.h"

namespace mh {

class CommandQueue {
 public:
  void Push(std::string token) { tokens_.push_back(std::move(token)); }
  size_t Size() const { return tokens_.size(); }
  bool Empty() const { return tokens_.empty(); }
  // Position 0 is the front (the command word); k must be below Size().
  const std::string& At(size_t k) const { return tokens_[k]; }
  std::string PopFront() {
    std::string front = std::move(tokens_.front());
    tokens_.pop_front();
    return front;
  }
  void Clear() { tokens_.clear(); }

 private:
  std::deque<std::string> tokens_;
};

}  // namespace mh
