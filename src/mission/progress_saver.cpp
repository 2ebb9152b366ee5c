#include "mission/progress_saver.h"

#include <system_error>
#include <utility>

namespace kelvane::mission {

ProgressSaver::~ProgressSaver() {
  {
    MutexLock lock(mutex_);
    wait_idle(lock);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressSaver::wait_idle(MutexLock& lock) {
  changed_.wait(lock, [this]() REQUIRES(mutex_) { return !busy_; });
}

void ProgressSaver::settle() {
  MutexLock lock(mutex_);
  wait_idle(lock);
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void ProgressSaver::start(std::function<void()> save) {
  bool no_thread = false;
  {
    MutexLock lock(mutex_);
    wait_idle(lock);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { serve(); });
      } catch (const std::system_error&) {
        no_thread = true;
      }
    }
    if (!no_thread) {
      job_ = std::move(save);
      busy_ = true;
    }
  }
  if (no_thread) {
    save();  // no thread to be had: the save is made here, as it would be without a saver
    return;
  }
  changed_.notify_all();
}

void ProgressSaver::serve() {
  MutexLock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || job_; });
    if (!job_) return;  // stopping with nothing handed over
    std::function<void()> job = std::exchange(job_, nullptr);
    lock.unlock();
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    job = nullptr;  // its copies of the run's state go before the owner hears
    lock.lock();
    error_ = error;
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace kelvane::mission
