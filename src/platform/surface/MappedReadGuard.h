#pragma once
// Reading a shared mapping that another process may shrink at any moment.
//
// A host surface is the host's object: it (or any process of the same user)
// can ftruncate it while the helper copies its rows, and a load from a page
// past the object's new end raises SIGBUS, which ends the process. While a
// guard is alive, such a fault on its range is caught: the handler maps
// private zero pages over the rest of the range and returns, the load is
// repeated and reads zeros, and the guard reports the fault afterwards, so
// the caller throws the copy away. Nothing else is caught: a fault outside
// every guarded range goes on to the handler that was installed before.
//
// Why pages replaced rather than a jump out of the handler or a copy through
// pread(2): the copy runs in the converters' worker threads too, which a
// sigsetjmp on the calling thread cannot unwind, and a pread first would copy
// every frame twice; replacing the pages costs nothing while no fault comes,
// works on any thread, and is what compositors do with their clients'
// buffers. The mapping is damaged for good afterwards: its owner must drop it.

#include <cstddef>
#include <cstdint>

namespace mh {

class MappedReadGuard {
 public:
  // Guards [begin, begin + size), which must lie inside one shared mapping
  // that stays mapped for the guard's life. Several guards (of any threads)
  // may be alive at once, up to a small fixed number; past it the range is
  // simply not guarded.
  MappedReadGuard(const void* begin, size_t size);
  ~MappedReadGuard();
  MappedReadGuard(const MappedReadGuard&) = delete;
  MappedReadGuard& operator=(const MappedReadGuard&) = delete;

  // True once a load in the range faulted: what was read is not the object's.
  bool faulted() const;
  // False when no slot was free or the handler could not be installed.
  bool guarding() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

}  // namespace mh
