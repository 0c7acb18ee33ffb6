#include "commands/Context.h"

#include "sequence/QtSequence.h"

namespace mh {

// The replies name surfaces from the pool the sequence's direct reads decode
// into, so that a surface goes back to one pool whichever path wrote it.
CommandContext::CommandContext(QtSequence& s, std::FILE* out)
    : sequence(s), output(out), publisher(s.surfaces) {}

}  // namespace mh
