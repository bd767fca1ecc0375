// The C library's allocator, lock, wait and file functions, defined again in the test
// program so that every caller reaches these first: each counts the call when its thread
// is watched, then passes it on to the C library's own. No standard header here declares
// them (see realtime_watch.h).
#include "realtime_watch.h"

#include <dlfcn.h>
#include <stdarg.h>

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer these definitions are compiled out, the sanitizer bringing its own
// allocator and interceptors, and Available() then reports false.
#define EXEMUSIC_REALTIME_WATCH 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EXEMUSIC_REALTIME_WATCH 0
#endif
#endif
#ifndef EXEMUSIC_REALTIME_WATCH
#define EXEMUSIC_REALTIME_WATCH 1
#endif

namespace exemusic::test::realtime {
namespace {

// Each value indexes both kNames and calls, and kFunctionCount, kept last, sizes both arrays.
// Entry order must match kNames one for one, because Next looks up the symbol kNames[f].
enum Function {
  kMalloc, kCalloc, kRealloc, kFree, kAlignedAlloc, kPosixMemalign, kMemalign, kValloc,
  kMutexLock, kMutexTrylock, kRwlockRdlock, kRwlockWrlock, kSpinLock,
  kCondWait, kCondTimedwait, kSemWait, kSemTimedwait, kNanosleep, kClockNanosleep, kUsleep, kSleep, kSchedYield,
  kOpen, kOpen64, kOpenat, kOpenat64, kFopen, kFopen64, kRead, kWrite, kClose, kStat, kAccess,
  kFunctionCount
};
// Entry f is the symbol Next resolves for f and the name FunctionName reports for it.
constexpr const char* kNames[kFunctionCount] = {
  "malloc", "calloc", "realloc", "free", "aligned_alloc", "posix_memalign", "memalign", "valloc",
  "pthread_mutex_lock", "pthread_mutex_trylock", "pthread_rwlock_rdlock", "pthread_rwlock_wrlock", "pthread_spin_lock",
  "pthread_cond_wait", "pthread_cond_timedwait", "sem_wait", "sem_timedwait", "nanosleep", "clock_nanosleep",
  "usleep", "sleep", "sched_yield",
  "open", "open64", "openat", "openat64", "fopen", "fopen64", "read", "write", "close", "stat", "access",
};

// thread_local, so only threads that called Watch(true) count anything, and other threads'
// allocations or locks never reach a watched thread's counts.
thread_local bool watching = false;
// Each thread has its own counts, and Calls and Clear read or reset the calling thread's array
// only.
thread_local unsigned calls[kFunctionCount] = {};

// While watching is false the call passes through unnoted.
inline void Note(Function f) {
  if (watching) ++calls[f];
}

// The C library's definition of `f`, found once.
template <typename Fn>
Fn Next(Function f) {
  // One cache for all threads. If two threads miss at once, both call dlsym and store the pointer,
  // so a race only repeats the lookup.
  static void* found[kFunctionCount] = {};
  void* fn = __atomic_load_n(&found[f], __ATOMIC_ACQUIRE);
  if (!fn) {
    // RTLD_NEXT skips this program's own definitions and finds the next one in load order, the C
    // library's, so the wrapper does not call itself.
    fn = dlsym(RTLD_NEXT, kNames[f]);
    __atomic_store_n(&found[f], fn, __ATOMIC_RELEASE);
  }
  return reinterpret_cast<Fn>(fn);
}

}  // namespace

// Tests can check this and skip their expectations when the wrappers are compiled out.
bool Available() { return EXEMUSIC_REALTIME_WATCH; }
// Returning the previous state lets callers nest: was = Watch(true), then the code under test,
// then Watch(was).
bool Watch(bool on) {
  const bool was = watching;
  watching = on;
  return was;
}
int FunctionCount() { return kFunctionCount; }
// index must be within 0 to FunctionCount() - 1.
const char* FunctionName(int index) { return kNames[index]; }
unsigned Calls(int index) { return calls[index]; }
void Clear() {
  // Resets only the calling thread's counts. Other threads keep theirs.
  for (unsigned& c : calls) c = 0;
}

}  // namespace exemusic::test::realtime

#if EXEMUSIC_REALTIME_WATCH
using exemusic::test::realtime::Next;
using exemusic::test::realtime::Note;
namespace rt = exemusic::test::realtime;
using Size = decltype(sizeof 0);

// A function that counts the call and passes it on, arguments unchanged.
#define EXEMUSIC_PASS_ON(ret, name, id, params, args)                  \
  ret name params noexcept {                                           \
    Note(rt::id);                                                      \
    return Next<ret(*) params noexcept>(rt::id) args;                  \
  }

extern "C" {
// The allocator goes straight to the C library's, which the dynamic loader may call
// before anything can be looked up.
void* __libc_malloc(Size);
void* __libc_calloc(Size, Size);
void* __libc_realloc(void*, Size);
void __libc_free(void*);

// Going straight to __libc_malloc skips Next entirely, so no symbol lookup happens inside an
// allocation.
void* malloc(Size n) noexcept {
  Note(rt::kMalloc);
  return __libc_malloc(n);
}
void* calloc(Size count, Size n) noexcept {
  Note(rt::kCalloc);
  return __libc_calloc(count, n);
}
void* realloc(void* p, Size n) noexcept {
  Note(rt::kRealloc);
  return __libc_realloc(p, n);
}
// Releases are counted too, so a watched thread shows frees as well as allocations.
void free(void* p) noexcept {
  Note(rt::kFree);
  __libc_free(p);
}
// Object pointers are written as void* because they are only forwarded. With C linkage, the symbol
// name alone routes every caller here.
EXEMUSIC_PASS_ON(void*, aligned_alloc, kAlignedAlloc, (Size align, Size n), (align, n))
EXEMUSIC_PASS_ON(int, posix_memalign, kPosixMemalign, (void** out, Size align, Size n), (out, align, n))
EXEMUSIC_PASS_ON(void*, memalign, kMemalign, (Size align, Size n), (align, n))
EXEMUSIC_PASS_ON(void*, valloc, kValloc, (Size n), (n))

EXEMUSIC_PASS_ON(int, pthread_mutex_lock, kMutexLock, (void* m), (m))
EXEMUSIC_PASS_ON(int, pthread_mutex_trylock, kMutexTrylock, (void* m), (m))
EXEMUSIC_PASS_ON(int, pthread_rwlock_rdlock, kRwlockRdlock, (void* l), (l))
EXEMUSIC_PASS_ON(int, pthread_rwlock_wrlock, kRwlockWrlock, (void* l), (l))
EXEMUSIC_PASS_ON(int, pthread_spin_lock, kSpinLock, (void* l), (l))
EXEMUSIC_PASS_ON(int, pthread_cond_wait, kCondWait, (void* c, void* m), (c, m))
EXEMUSIC_PASS_ON(int, pthread_cond_timedwait, kCondTimedwait, (void* c, void* m, const void* t), (c, m, t))
EXEMUSIC_PASS_ON(int, sem_wait, kSemWait, (void* s), (s))
EXEMUSIC_PASS_ON(int, sem_timedwait, kSemTimedwait, (void* s, const void* t), (s, t))
EXEMUSIC_PASS_ON(int, nanosleep, kNanosleep, (const void* t, void* left), (t, left))
EXEMUSIC_PASS_ON(int, clock_nanosleep, kClockNanosleep, (int clock, int flags, const void* t, void* left),
                 (clock, flags, t, left))
EXEMUSIC_PASS_ON(int, usleep, kUsleep, (unsigned us), (us))
EXEMUSIC_PASS_ON(unsigned, sleep, kSleep, (unsigned s), (s))
EXEMUSIC_PASS_ON(int, sched_yield, kSchedYield, (), ())

// open's mode argument is there only when the flags create a file.
constexpr int kCreate = 0100, kTempFile = 020200000;
// The temp-file case compares the whole kTempFile mask, so flags that share only part of its bits
// read no mode.
#define EXEMUSIC_OPEN_MODE(mode)                                \
  unsigned mode = 0;                                            \
  if ((flags & kCreate) || (flags & kTempFile) == kTempFile) {  \
    va_list more;                                               \
    va_start(more, flags);                                      \
    mode = va_arg(more, unsigned);                              \
    va_end(more);                                               \
  }
// mode is always forwarded, as 0 when the caller gave none. The C library's open reads it only
// when the flags create a file.
int open(const char* path, int flags, ...) noexcept {
  Note(rt::kOpen);
  EXEMUSIC_OPEN_MODE(mode)
  return Next<int (*)(const char*, int, ...) noexcept>(rt::kOpen)(path, flags, mode);
}
int open64(const char* path, int flags, ...) noexcept {
  Note(rt::kOpen64);
  EXEMUSIC_OPEN_MODE(mode)
  return Next<int (*)(const char*, int, ...) noexcept>(rt::kOpen64)(path, flags, mode);
}
// The openat forms take a directory descriptor first, and it is passed through with the other
// arguments unchanged.
int openat(int dir, const char* path, int flags, ...) noexcept {
  Note(rt::kOpenat);
  EXEMUSIC_OPEN_MODE(mode)
  return Next<int (*)(int, const char*, int, ...) noexcept>(rt::kOpenat)(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) noexcept {
  Note(rt::kOpenat64);
  EXEMUSIC_OPEN_MODE(mode)
  return Next<int (*)(int, const char*, int, ...) noexcept>(rt::kOpenat64)(dir, path, flags, mode);
}
// Every call from here down is counted on a watched thread whatever the descriptor or path, so
// reads and writes on pipes or terminals count alongside disk files.
EXEMUSIC_PASS_ON(void*, fopen, kFopen, (const char* path, const char* how), (path, how))
EXEMUSIC_PASS_ON(void*, fopen64, kFopen64, (const char* path, const char* how), (path, how))
EXEMUSIC_PASS_ON(long, read, kRead, (int fd, void* to, Size n), (fd, to, n))
EXEMUSIC_PASS_ON(long, write, kWrite, (int fd, const void* from, Size n), (fd, from, n))
EXEMUSIC_PASS_ON(int, close, kClose, (int fd), (fd))
EXEMUSIC_PASS_ON(int, stat, kStat, (const char* path, void* to), (path, to))
EXEMUSIC_PASS_ON(int, access, kAccess, (const char* path, int how), (path, how))
}
#endif
