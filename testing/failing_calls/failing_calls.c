// A preload library for fault tests of the real scree binary: system calls that fail where a
// test says so, for faults the machine cannot be made to produce on demand (a disk that fails
// to write back, a relation file the process may not open).
//
//   LD_PRELOAD=libfailing_calls.so FAILING_CALL=fdatasync FAILING_PATH=/data/base/ scree ...
//
// FAILING_CALL names the call (fdatasync, fsync, open or read), FAILING_PATH the path prefix of the files
// it fails for, FAILING_ERRNO the error (default EIO). Every other call goes to the system.
//
// RENAME_ON_SYNC_PATH, RENAME_ON_SYNC_FROM and RENAME_ON_SYNC_TO: before the first open or
// fdatasync of a file under the prefix, FROM is renamed over TO, once FROM exists: a file
// replaced while it is loaded (the relation files are opened, and synced where the load syncs
// them, after the validation pass and before the ATTACH).
// Built without sanitizers: it sits in front of their interceptors and hands on to them.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int fails(const char* call, const char* path) {
  const char* which = getenv("FAILING_CALL");
  const char* prefix = getenv("FAILING_PATH");
  if (which == NULL || prefix == NULL || path == NULL || strcmp(which, call) != 0) return 0;
  return strncmp(path, prefix, strlen(prefix)) == 0;
}

static int failure(void) {
  const char* code = getenv("FAILING_ERRNO");
  return code != NULL ? atoi(code) : EIO;
}

// Whether `call` on the open file `fd` is to fail.
static int fails_on_descriptor(const char* call, int fd) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return fails(call, path);
}

static void rename_on_path(const char* path) {
  static int done = 0;
  const char* prefix = getenv("RENAME_ON_SYNC_PATH");
  const char* from = getenv("RENAME_ON_SYNC_FROM");
  const char* to = getenv("RENAME_ON_SYNC_TO");
  if (prefix == NULL || from == NULL || to == NULL || __atomic_load_n(&done, __ATOMIC_ACQUIRE)) return;
  if (strncmp(path, prefix, strlen(prefix)) != 0) return;
  if (__atomic_exchange_n(&done, 1, __ATOMIC_ACQ_REL)) return;
  if (rename(from, to) != 0) __atomic_store_n(&done, 0, __ATOMIC_RELEASE);
}

static void rename_on_sync(int fd) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  rename_on_path(path);
}

int fdatasync(int fd) {
  rename_on_sync(fd);
  if (fails_on_descriptor("fdatasync", fd)) {
    errno = failure();
    return -1;
  }
  int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return next(fd);
}

int fsync(int fd) {
  if (fails_on_descriptor("fsync", fd)) {
    errno = failure();
    return -1;
  }
  int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return next(fd);
}

ssize_t read(int fd, void* buffer, size_t count) {
  // Every read of the process passes here: the descriptor's path is looked up only when reads
  // are to fail at all.
  const char* which = getenv("FAILING_CALL");
  if (which != NULL && strcmp(which, "read") == 0 && fails_on_descriptor("read", fd)) {
    errno = failure();
    return -1;
  }
  ssize_t (*next)(int, void*, size_t) = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  return next(fd, buffer, count);
}

static int open_through(const char* name, const char* path, int flags, mode_t mode) {
  if (path != NULL) rename_on_path(path);
  if (fails("open", path)) {
    errno = failure();
    return -1;
  }
  int (*next)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
  return next(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return open_through("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return open_through("open64", path, flags, mode);
}
