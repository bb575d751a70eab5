// SPDX-License-Identifier: MIT
// The service's connections on a fixed pool of workers. A connection that
// comes when every worker is busy goes to a small pool of its own, where
// each of its requests is refused at once (503), so the clients over the
// limit learn it rather than wait.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::cli {

class BoundedQueue final : public httplib::TaskQueue {
 public:
  explicit BoundedQueue(std::size_t workers);
  ~BoundedQueue() override;
  void enqueue(std::function<void()> fn) override;
  // Runs every connection already handed over to its end, then stops.
  void shutdown() override;
  // True on a thread that serves the connections over the limit.
  static bool refusing();

 private:
  struct Pool {
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    std::size_t running = 0;
  };
  void work(Pool& pool, bool refuse);

  std::size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  Pool serve_, refuse_;
  bool stop_ = false;
};

}  // namespace vesk::cli
