// The locking rules of shared state, written where the state is declared so that clang's
// thread-safety analysis (-Wthread-safety) checks every access at compile time:
//
//   support::sync::Mutex mutex_;
//   std::vector<std::string> lines_ GUARDED_BY(mutex_);   // touched only with mutex_ held
//   void append_locked(std::string line) REQUIRES(mutex_);  // callers must hold mutex_
//
// The analysis follows only mutexes that declare themselves capabilities; libstdc++'s
// std::mutex does not, hence support::sync::Mutex (mutex.h). Other compilers know none of these
// attributes, and the macros expand to nothing there.
#pragma once

#if defined(__clang__)
#define SCREE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SCREE_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (support::sync::Mutex).
#define CAPABILITY(name) SCREE_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction (support::sync::MutexLock).
#define SCOPED_CAPABILITY SCREE_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only while the named mutex is held.
#define GUARDED_BY(mutex) SCREE_THREAD_ANNOTATION(guarded_by(mutex))
// A pointer member whose target is read or written only while the named mutex is held.
#define PT_GUARDED_BY(mutex) SCREE_THREAD_ANNOTATION(pt_guarded_by(mutex))

// A function called only with the named mutexes held; it leaves them held.
#define REQUIRES(...) SCREE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called only without the named mutexes, because it takes them itself.
#define EXCLUDES(...) SCREE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the named mutexes (none named: the object it is called on) and
// returns with them held.
#define ACQUIRE(...) SCREE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that releases the named mutexes (none named: the object it is called on).
#define RELEASE(...) SCREE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// Turns the analysis off for one function. Only for the few helpers whose locking the analysis
// cannot see (support::sync::CondVar's waits with a predicate); say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS SCREE_THREAD_ANNOTATION(no_thread_safety_analysis)
