/* Test-only LD_PRELOAD shim: makes syncfs, fsync or fdatasync fail, as a
 * disk that reports an I/O error or a full file system at the sync would.
 *
 * Chosen by the environment of the test:
 *   FENNIK_TEST_SYNC_FAULT_CALL    the call that fails: syncfs, fsync or
 *                                  fdatasync (required; other calls and
 *                                  other kinds pass through untouched)
 *   FENNIK_TEST_SYNC_FAULT_ERRNO   EIO (default), ENOSPC, EDQUOT, or a
 *                                  decimal errno value
 *   FENNIK_TEST_SYNC_FAULT_AFTER   how many matching calls succeed first
 *                                  (default 0)
 *   FENNIK_TEST_SYNC_FAULT_TIMES   how many matching calls then fail
 *                                  (default: every one)
 *   FENNIK_TEST_SYNC_FAULT_KIND    only descriptors of a "directory" or of
 *                                  a "file" (anything else) match
 *   FENNIK_TEST_SYNC_FAULT_SUFFIX  only descriptors whose /proc/self/fd link
 *                                  ends with this text match
 *   FENNIK_TEST_SYNC_FAULT_LOG     a file that gets one line per failure
 *                                  made: the call, a space, the link of the
 *                                  descriptor
 * A path-only descriptor (O_PATH) never matches: the real call refuses it
 * (EBADF) before any storage is involved. A failing call does not reach
 * the kernel. A setting that cannot be understood aborts the program, so
 * that a test never passes without the fault it asked for.
 * Never part of the product. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*sync_function)(int);

static sync_function real_function(const char* name) {
  sync_function function = NULL;
  /* The POSIX way to take a function from dlsym without a pointer cast
   * that ISO C does not define. */
  *(void**)&function = dlsym(RTLD_NEXT, name);
  if (function == NULL) abort();
  return function;
}

static long setting_number(const char* name, long fallback) {
  const char* text = getenv(name);
  if (text == NULL || text[0] == '\0') return fallback;
  char* end = NULL;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) abort();
  return value;
}

static int fault_errno(void) {
  const char* text = getenv("FENNIK_TEST_SYNC_FAULT_ERRNO");
  if (text == NULL || text[0] == '\0' || strcmp(text, "EIO") == 0) return EIO;
  if (strcmp(text, "ENOSPC") == 0) return ENOSPC;
  if (strcmp(text, "EDQUOT") == 0) return EDQUOT;
  const long value = setting_number("FENNIK_TEST_SYNC_FAULT_ERRNO", 0);
  if (value == 0) abort();
  return (int)value;
}

static int ends_with(const char* text, const char* suffix) {
  const size_t length = strlen(text);
  const size_t suffix_length = strlen(suffix);
  return length >= suffix_length && strcmp(text + length - suffix_length, suffix) == 0;
}

/* The link of `fd` in /proc/self/fd into `target` (empty when unreadable). */
static void link_of(int fd, char* target, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, size - 1);
  target[length > 0 ? length : 0] = '\0';
}

static int matches(int fd, const char* target) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_PATH) != 0) return 0;
  const char* kind = getenv("FENNIK_TEST_SYNC_FAULT_KIND");
  if (kind != NULL && kind[0] != '\0') {
    struct stat status;
    if (fstat(fd, &status) != 0) return 0;
    if (strcmp(kind, "directory") == 0) {
      if (!S_ISDIR(status.st_mode)) return 0;
    } else if (strcmp(kind, "file") == 0) {
      if (S_ISDIR(status.st_mode)) return 0;
    } else {
      abort();
    }
  }
  const char* suffix = getenv("FENNIK_TEST_SYNC_FAULT_SUFFIX");
  return suffix == NULL || ends_with(target, suffix);
}

static void log_failure(const char* call, const char* target) {
  const char* path = getenv("FENNIK_TEST_SYNC_FAULT_LOG");
  if (path == NULL || path[0] == '\0') return;
  FILE* log = fopen(path, "a");
  if (log == NULL) abort();
  fprintf(log, "%s %s\n", call, target);
  if (fclose(log) != 0) abort();
}

/* Calls `name` or fails it, as the settings say. Calls are counted across
 * threads. */
static int sync_or_fail(const char* name, int fd) {
  static long matched;
  const char* call = getenv("FENNIK_TEST_SYNC_FAULT_CALL");
  if (call == NULL || (strcmp(call, "syncfs") != 0 && strcmp(call, "fsync") != 0 &&
                       strcmp(call, "fdatasync") != 0)) {
    abort();
  }
  char target[4096];
  link_of(fd, target, sizeof target);
  if (strcmp(call, name) == 0 && matches(fd, target)) {
    const long index = __atomic_fetch_add(&matched, 1, __ATOMIC_SEQ_CST);
    const long after = setting_number("FENNIK_TEST_SYNC_FAULT_AFTER", 0);
    const long times = setting_number("FENNIK_TEST_SYNC_FAULT_TIMES", -1);
    if (index >= after && (times < 0 || index < after + times)) {
      log_failure(name, target);
      errno = fault_errno();
      return -1;
    }
  }
  return real_function(name)(fd);
}

int syncfs(int fd) { return sync_or_fail("syncfs", fd); }

int fsync(int fd) { return sync_or_fail("fsync", fd); }

int fdatasync(int fd) { return sync_or_fail("fdatasync", fd); }
