#pragma once
// The size of one token of the command stream, which the reader and every
// command that takes a path agree on.

#include <cstddef>

namespace mh {

// A token is cut at this many bytes; the reader drops the rest. A path this
// long may therefore have been cut and must not be used as it is.
inline constexpr size_t kMaxTokenBytes = 4095;

}  // namespace mh
