#pragma once
// Diagnostics that never hold the helper up. A host that does not read the
// helper's standard error lets its pipe fill; a write(2) into a full pipe
// then blocks for good, and with it the protocol. Here every line is written
// without waiting: when standard error cannot take it now, the line is
// dropped and counted, and the next line that gets through is preceded by
// one saying how many were dropped.

#include <cstdint>
#include <string_view>

namespace mh::media {

// Makes the process's standard error one that never blocks: a pipe or FIFO is
// opened afresh through /proc (an open file description of our own, so the
// host's end and other writers keep their blocking mode) with O_NONBLOCK and
// put in place of descriptor 2; standard error streams (std::cerr, std::clog)
// write through WriteDiagnostic line by line. Call once, at start.
void MakeStandardErrorNonBlocking();

// Writes `text` (whole lines) to standard error if it can be written now,
// otherwise drops it and counts its lines. Thread-safe; never blocks.
void WriteDiagnostic(std::string_view text);

// Lines dropped so far because standard error was full.
uint64_t DroppedDiagnosticLines();

}  // namespace mh::media
