#pragma once
// Runs a loop over the rows of a frame on several threads, the caller's
// included. Packing a 1080p frame is a few milliseconds of plain memory work
// on one core, so spreading the rows is what keeps conversion off the
// critical path of a frame read.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mh::media {

class RowWorkers {
 public:
  // The process's pool, made on first use, sized to the machine (at most 8).
  static RowWorkers& Shared();

  explicit RowWorkers(unsigned threads);
  ~RowWorkers();
  RowWorkers(const RowWorkers&) = delete;
  RowWorkers& operator=(const RowWorkers&) = delete;

  // Calls rows(part, begin, end) over disjoint ranges covering 0..count, part
  // numbering them from 0 (below parts()), and returns when all are done.
  // Calls from several threads at once take turns.
  void Run(int count, const std::function<void(unsigned part, int begin, int end)>& rows);
  unsigned parts() const { return parts_; }

 private:
  void Work(unsigned index);

  std::mutex runLock_;  // one Run at a time
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(unsigned, int, int)>* job_ = nullptr;
  int count_ = 0;
  unsigned parts_ = 1;
  unsigned pending_ = 0;
  unsigned long generation_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mh::media
