/*
 * Splits a range of rows into a fixed number of parts and runs them on a pool of threads together
 * with the caller. Each job lives on its caller's stack and is queued by address, so Run returns
 * only after every part has finished. The queue and the part counters change under one lock, while
 * the row function runs outside it.
 */
#include "platform/media/RowWorkers.h"

#include <algorithm>

namespace mh::media {

RowWorkers& RowWorkers::Shared() {
  // hardware_concurrency may return 0 when the number is unknown; the clamp makes that one part.
  static RowWorkers pool(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  return pool;
}

RowWorkers::RowWorkers(unsigned threads) : parts_(std::max(threads, 1u)) {
  // Starts at 1 because the calling thread does a share of the work itself.
  for (unsigned i = 1; i < parts_; ++i) threads_.emplace_back([this] { Work(); });
}

RowWorkers::~RowWorkers() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

namespace {
thread_local bool tAlone = false;

// Part `index` of `parts` of 0..count.
std::pair<int, int> Share(int count, unsigned parts, unsigned index) {
  // Neighbouring parts meet without gap or overlap: 10 rows in 4 parts give 0-2, 2-5, 5-7 and
  // 7-10.
  const long long c = count;
  return {static_cast<int>(c * index / parts), static_cast<int>(c * (index + 1) / parts)};
}
}  // namespace

unsigned RowWorkers::TakePart(Job& job) {
  // Needs lock_ held. Whoever takes the last part also unlists the job, so a queued job has a part
  // left to take.
  const unsigned part = job.next++;
  if (job.next == parts_) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  return part;
}

void RowWorkers::RunPart(Job& job, unsigned part) {
  const auto [begin, end] = Share(job.count, parts_, part);
  if (begin < end) (*job.rows)(part, begin, end);
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Once pending is 0 and the lock is released, the caller may return and end the job's life;
    // hence the local copy, and no use of job afterwards.
    last = --job.pending == 0;
  }
  // Several callers may wait at once, each for its own job.
  if (last) done_.notify_all();
}

RowWorkers::Alone::Alone(bool on) : was_(tAlone) { tAlone = on; }
// Restores the earlier value instead of false, so that scopes can nest.
RowWorkers::Alone::~Alone() { tAlone = was_; }

void RowWorkers::Run(int count, const std::function<void(unsigned, int, int)>& rows) {
  if (count <= 0) return;
  // Small jobs are not worth waking anyone for.
  if (threads_.empty() || count < static_cast<int>(parts_)) {
    rows(0, 0, count);
    return;
  }
  if (tAlone) {
    // The same parts as spread, so per-part state is used as it would be.
    for (unsigned part = 0; part < parts_; ++part) {
      const auto [begin, end] = Share(count, parts_, part);
      if (begin < end) rows(part, begin, end);
    }
    return;
  }
  Job job{&rows, count, 0, parts_};
  {
    std::lock_guard<std::mutex> guard(lock_);
    jobs_.push_back(&job);
  }
  wake_.notify_all();
  for (;;) {
    unsigned part;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (job.next == parts_) break;
      part = TakePart(job);
    }
    RunPart(job, part);
  }
  std::unique_lock<std::mutex> guard(lock_);
  // Parts taken by workers may still be running when none is left to take.
  done_.wait(guard, [&job] { return job.pending == 0; });
}

void RowWorkers::Work() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job& job = *jobs_.front();
    const unsigned part = TakePart(job);
    guard.unlock();
    RunPart(job, part);
    guard.lock();
  }
}

}  // namespace mh::media
