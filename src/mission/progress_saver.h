// ProgressSaver: writes one mission run's progress saves on a thread of its
// own, one at a time and in order, so the run's next side-effect-free work
// overlaps the disk flush of its last save.
//
// Only one save is ever in flight: start() first waits for the one before,
// so a crash or power cut can lose at most the latest save, and the file on
// disk is always one complete save (the writes themselves stay atomic).
// The run calls settle() before anything that changes the world (a skill's
// execution, a rollback) and before its last save, so no side effect ever
// runs while an earlier outcome is still unsaved. A save that failed
// surfaces at the next start() or settle() with its own error.
//
// Thread-safety: one owner thread calls start and settle; the thread is
// started by the first start() and joined by the destructor.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <thread>

#include "common/mutex.h"

namespace kelvane::mission {

class ProgressSaver {
 public:
  ProgressSaver() = default;
  // Waits for the save in flight; its error, if any, is dropped (the owner
  // is leaving with another error or already settled).
  ~ProgressSaver();
  ProgressSaver(const ProgressSaver&) = delete;
  ProgressSaver& operator=(const ProgressSaver&) = delete;

  // Waits for the save in flight (rethrowing its error), then hands `save`
  // to the saver's thread. When no thread can be started it runs here.
  void start(std::function<void()> save);
  // Waits until the save in flight has ended; rethrows its error.
  void settle();

 private:
  void wait_idle(MutexLock& lock) REQUIRES(mutex_);
  void serve() EXCLUDES(mutex_);

  Mutex mutex_;
  std::condition_variable_any changed_;
  std::function<void()> job_ GUARDED_BY(mutex_);  // handed over, not yet taken by the thread
  bool busy_ GUARDED_BY(mutex_) = false;          // a job is handed over or running
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Of the last job, until reported: a failed save's error crosses to the
  // owner here, as a future would carry it.
  std::exception_ptr error_ GUARDED_BY(mutex_);
  std::thread thread_ GUARDED_BY(mutex_);
};

}  // namespace kelvane::mission
