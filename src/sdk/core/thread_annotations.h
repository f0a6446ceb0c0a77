#pragma once

// Clang's thread-safety attributes: which lock guards a field, which a
// function needs held or must not hold. `make tsa` builds with Clang and
// -Wthread-safety so that a field touched without its lock fails the build;
// on other compilers they expand to nothing. The locks themselves are
// sdk::Mutex (sdk/core/mutex.h): libstdc++'s std::mutex carries no such
// attributes.

#if defined(__clang__)
#define SD_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define SD_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) SD_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY SD_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) SD_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) SD_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) SD_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) SD_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) SD_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) SD_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SD_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SD_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) SD_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) SD_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) SD_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS SD_THREAD_ATTRIBUTE(no_thread_safety_analysis)
