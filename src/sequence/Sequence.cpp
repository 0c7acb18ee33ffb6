/*
 * Creates and destroys the frame cache here, where FrameCache is a complete type.
 */
#include "sequence/Sequence.h"

#include "cache/FrameCache.h"
#include "image/Image.h"

namespace mh {

Sequence::Sequence() : frameCache(std::make_unique<FrameCache>()) {}

Sequence::~Sequence() = default;

}  // namespace mh
