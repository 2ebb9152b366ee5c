// Mutex and MutexLock: a std::mutex and its scoped lock that carry clang's
// thread-safety attributes, so that what the "guarded by" comments say is
// checked by the compiler. Declare a member GUARDED_BY(mutex_), a function
// that needs the lock held REQUIRES(mutex_), one that takes it itself
// EXCLUDES(mutex_); scripts/thread_safety.sh compiles every file that uses
// them with clang's -Wthread-safety. Other compilers ignore the attributes.
// (libstdc++'s std::mutex carries none, hence the wrapper.)
//
// A condition variable waits on a MutexLock through
// std::condition_variable_any.
//
// RecursiveMutex and RecursiveMutexLock are the same over a
// std::recursive_mutex, for a lock an owner may take again. The analysis
// does not know it is reentrant: taking it twice in one function is
// reported, taking it again in a called function is not.
//
// Thread-safety: a Mutex is what makes other things thread-safe; a
// MutexLock belongs to the thread that made it.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KELVANE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KELVANE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KELVANE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KELVANE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KELVANE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) KELVANE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) KELVANE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KELVANE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELVANE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KELVANE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KELVANE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// For a template that only calls what it is given: the analysis would hold
// it to the REQUIRES of a lambda passed in, which the caller checks instead.
#define NO_THREAD_SAFETY_ANALYSIS KELVANE_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace kelvane {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction. lock() and unlock() let
// std::condition_variable_any release it while it waits.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  Mutex& mutex_;
};

class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~RecursiveMutexLock() RELEASE() { mutex_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
};

}  // namespace kelvane
