#pragma once
// Runs a loop over the rows of a frame on several threads, the caller's
// included. Packing a 1080p frame is a few milliseconds of plain memory work
// on one core, so spreading the rows is what keeps conversion off the
// critical path of a frame read.

#include <condition_variable>
#include <cstddef>
#include <deque>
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
  // numbering them from 0 (below parts()), each part once, and returns when
  // all are done. Calls from several threads at once share the workers: each
  // caller works on its own parts and the workers take parts of every call in
  // the order the calls came, so several frames convert at once.
  void Run(int count, const std::function<void(unsigned part, int begin, int end)>& rows);
  unsigned parts() const { return parts_; }

  // While one is alive on a thread, Run there calls every part on that
  // thread itself, in order, waking no worker. For callers that already run
  // beside each other on whole frames (the decode-ahead converters): spread
  // over the workers too, each frame would wait for the slowest of several
  // threads, all woken for a fraction of a millisecond of work.
  class Alone {
   public:
    explicit Alone(bool on = true);
    ~Alone();
    Alone(const Alone&) = delete;
    Alone& operator=(const Alone&) = delete;

   private:
    bool was_;
  };

 private:
  struct Job {
    const std::function<void(unsigned, int, int)>* rows = nullptr;
    int count = 0;
    unsigned next = 0;     // the next part to hand out
    unsigned pending = 0;  // parts not finished yet
  };
  // With lock_ held: the next part of `job`, which leaves the queue once all
  // its parts are handed out.
  unsigned TakePart(Job& job);
  void RunPart(Job& job, unsigned part);
  void Work();

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;  // calls with parts still to hand out, oldest first
  unsigned parts_ = 1;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mh::media
