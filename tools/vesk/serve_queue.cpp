// SPDX-License-Identifier: MIT
#include "serve_queue.hpp"

#include <utility>

namespace vesk::cli {
namespace {

// Sorts incoming jobs between two thread pools that share one mutex and one condition variable.
// Each thread loops in work on its own pool and carries this flag, set once at its start, so a
// running job can ask refusing().
thread_local bool t_refusing = false;

}  // namespace

BoundedQueue::BoundedQueue(std::size_t workers) : limit_(workers) {
  for (std::size_t i = 0; i < workers; ++i) serve_.threads.emplace_back([this] { work(serve_, false); });
  for (int i = 0; i < 2; ++i) refuse_.threads.emplace_back([this] { work(refuse_, true); });
}

BoundedQueue::~BoundedQueue() { shutdown(); }

bool BoundedQueue::refusing() { return t_refusing; }

void BoundedQueue::enqueue(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Queued jobs count too: with a limit of 4, three running and one waiting send the next to
    // refuse_.
    Pool& to = serve_.running + serve_.jobs.size() < limit_ ? serve_ : refuse_;
    to.jobs.push_back(std::move(fn));
  }
  // Both pools wait on cv_, so waking a single thread could pick one from the wrong pool.
  cv_.notify_all();
}

void BoundedQueue::work(Pool& pool, bool refuse) {
  t_refusing = refuse;
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !pool.jobs.empty() || stop_; });
      if (pool.jobs.empty()) return;  // stopping, and nothing left
      fn = std::move(pool.jobs.front());
      pool.jobs.pop_front();
      ++pool.running;
    }
    fn();
    {
      std::lock_guard<std::mutex> lock(mu_);
      --pool.running;
    }
  }
}

void BoundedQueue::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Makes a repeated call harmless, as when the destructor follows an explicit shutdown.
    if (stop_ && serve_.threads.empty()) return;
    stop_ = true;
  }
  cv_.notify_all();
  for (Pool* p : {&serve_, &refuse_}) {
    for (std::thread& t : p->threads) t.join();
    p->threads.clear();
  }
}

}  // namespace vesk::cli
