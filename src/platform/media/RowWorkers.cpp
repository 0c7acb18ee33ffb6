#include "platform/media/RowWorkers.h"

#include <algorithm>

namespace mh::media {

RowWorkers& RowWorkers::Shared() {
  static RowWorkers pool(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  return pool;
}

RowWorkers::RowWorkers(unsigned threads) : parts_(std::max(threads, 1u)) {
  for (unsigned i = 1; i < parts_; ++i) threads_.emplace_back([this, i] { Work(i); });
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
// Part `index` of `parts` of 0..count.
std::pair<int, int> Share(int count, unsigned parts, unsigned index) {
  const long long c = count;
  return {static_cast<int>(c * index / parts), static_cast<int>(c * (index + 1) / parts)};
}
}  // namespace

void RowWorkers::Run(int count, const std::function<void(unsigned, int, int)>& rows) {
  if (count <= 0) return;
  // Small jobs are not worth waking anyone for.
  if (threads_.empty() || count < static_cast<int>(parts_)) {
    rows(0, 0, count);
    return;
  }
  std::lock_guard<std::mutex> turn(runLock_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    job_ = &rows;
    count_ = count;
    pending_ = parts_ - 1;
    ++generation_;
  }
  wake_.notify_all();
  const auto [begin, end] = Share(count, parts_, 0);
  rows(0, begin, end);
  std::unique_lock<std::mutex> guard(lock_);
  done_.wait(guard, [this] { return pending_ == 0; });
  job_ = nullptr;
}

void RowWorkers::Work(unsigned index) {
  unsigned long seen = 0;
  for (;;) {
    const std::function<void(unsigned, int, int)>* job;
    int count;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      job = job_;
      count = count_;
    }
    const auto [begin, end] = Share(count, parts_, index);
    if (begin < end) (*job)(index, begin, end);
    {
      std::lock_guard<std::mutex> guard(lock_);
      --pending_;
    }
    done_.notify_one();
  }
}

}  // namespace mh::media
