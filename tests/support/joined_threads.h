// Threads a test starts for work that finishes on its own (a deferred
// completion posting back to an event loop), all joined when this object
// goes. Declared after the loop they post to, they have finished before the
// loop is destroyed: a detached thread still inside its post would touch a
// loop being torn down. start() may be called from any thread.
#pragma once

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kelvane::testing {

class JoinedThreads {
 public:
  JoinedThreads() = default;
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;
  ~JoinedThreads() {
    std::vector<std::thread> running;
    {
      const std::lock_guard lock(mutex_);
      running.swap(threads_);
    }
    for (std::thread& thread : running) thread.join();
  }

  template <typename Work>
  void start(Work&& work) {
    const std::lock_guard lock(mutex_);
    threads_.emplace_back(std::forward<Work>(work));
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvane::testing
