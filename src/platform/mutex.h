// A mutex that Clang's thread-safety analysis checks: state marked
// GUARDED_BY(m) may be touched only with m held, and a function marked
// REQUIRES(m) or EXCLUDES(m) is called only with m held or free. Other
// compilers see plain std::mutex.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KELVO_TSA(x) __attribute__((x))
#else
#define KELVO_TSA(x)
#endif

#define CAPABILITY(x) KELVO_TSA(capability(x))
#define SCOPED_CAPABILITY KELVO_TSA(scoped_lockable)
#define GUARDED_BY(x) KELVO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KELVO_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KELVO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KELVO_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KELVO_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KELVO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELVO_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KELVO_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KELVO_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KELVO_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KELVO_TSA(no_thread_safety_analysis)

namespace plat {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the caller holds the mutex where it cannot see
  // it (a callback run under the lock).
  void AssertHeld() const KELVO_TSA(assert_capability(this)) {}
  // For REQUIRES(!m): a function that must be called with m free.
  const Mutex& operator!() const { return *this; }

 private:
  std::mutex mutex_;
};

// A role no lock stands for: what reaches out of an owner (sends, kills,
// file work) requires it, and the owner enters it only where its own lock is
// free. It excludes nothing at run time.
class CAPABILITY("role") Role {
 public:
  void Enter() ACQUIRE() {}
  void Leave() RELEASE() {}
};

// Holds a Mutex for its scope; Unlock and Lock release it around a wait,
// a send or a process start.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A condition variable for Mutex: Wait is called with the mutex held, as
// std::condition_variable_any requires.
class CondVar {
 public:
  void Wait(Mutex& mutex) REQUIRES(mutex) { changed_.wait(mutex); }
  // false when the time ran out.
  template <class Duration>
  bool WaitFor(Mutex& mutex, Duration timeout) REQUIRES(mutex) {
    return changed_.wait_for(mutex, timeout) == std::cv_status::no_timeout;
  }
  void NotifyAll() { changed_.notify_all(); }
  void NotifyOne() { changed_.notify_one(); }

 private:
  std::condition_variable_any changed_;
};

}  // namespace plat
