#pragma once

#include <string>

namespace mh::media {

// FFmpeg's description of a negative status code, for diagnostics; empty when
// it has none.
std::string StatusText(int status);

}  // namespace mh::media
