/* Test-only LD_PRELOAD shim: stops the process at a chosen point, so that a
 * test can kill it there (SIGKILL) and look at what it left.
 *
 * FENNIK_TEST_HOLD_CALL names the calls counted: "rename" (renameat2),
 * "create" (openat with O_CREAT), "unlink" (unlinkat) or "write" (pwrite
 * and write to a descriptor whose /proc/self/fd link ends with
 * FENNIK_TEST_HOLD_SUFFIX). Once FENNIK_TEST_HOLD_AFTER of them (default 1)
 * have returned successfully, the process stops itself with SIGSTOP right
 * after the last one; the test waits for the stopped state. Counting is
 * shared by all threads. Never part of the product. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "fd_path.h"

static atomic_long counted;

static int counts(const char* call) {
  const char* wanted = getenv("FENNIK_TEST_HOLD_CALL");
  return wanted != NULL && strcmp(wanted, call) == 0;
}

static int matches_suffix(int fd) {
  const char* suffix = getenv("FENNIK_TEST_HOLD_SUFFIX");
  return suffix == NULL || fd_path_ends_with(fd, suffix);
}

static void after_success(const char* call) {
  if (!counts(call)) return;
  const char* after = getenv("FENNIK_TEST_HOLD_AFTER");
  const long limit = after == NULL ? 1 : atol(after);
  if (atomic_fetch_add(&counted, 1) + 1 == limit) kill(getpid(), SIGSTOP);
}

static void* next(const char* name) {
  void* function = dlsym(RTLD_NEXT, name);
  if (function == NULL) abort();
  return function;
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned flags) {
  int (*real)(int, const char*, int, const char*, unsigned);
  *(void**)&real = next("renameat2");
  const int result = real(from_directory, from, to_directory, to, flags);
  if (result == 0) after_success("rename");
  return result;
}

static int open_and_count(const char* name, int directory, const char* path, int flags,
                          mode_t mode) {
  int (*real)(int, const char*, int, ...);
  *(void**)&real = next(name);
  const int result = real(directory, path, flags, mode);
  if (result >= 0 && (flags & O_CREAT) != 0) after_success("create");
  return result;
}

/* The mode of an open that may create, from the caller's variadic arguments. */
#define CREATION_MODE(flags, mode)              \
  if (((flags) & (O_CREAT | O_TMPFILE)) != 0) { \
    va_list arguments;                          \
    va_start(arguments, flags);                 \
    (mode) = va_arg(arguments, mode_t);         \
    va_end(arguments);                          \
  }

int openat(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  CREATION_MODE(flags, mode)
  return open_and_count("openat", directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  CREATION_MODE(flags, mode)
  return open_and_count("openat64", directory, path, flags, mode);
}

int unlinkat(int directory, const char* path, int flags) {
  int (*real)(int, const char*, int);
  *(void**)&real = next("unlinkat");
  const int result = real(directory, path, flags);
  if (result == 0) after_success("unlink");
  return result;
}

static ssize_t pwrite_and_count(const char* name, int fd, const void* data, size_t size,
                                off_t offset) {
  ssize_t (*real)(int, const void*, size_t, off_t);
  *(void**)&real = next(name);
  const ssize_t result = real(fd, data, size, offset);
  if (result > 0 && counts("write") && matches_suffix(fd)) after_success("write");
  return result;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  return pwrite_and_count("pwrite", fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  return pwrite_and_count("pwrite64", fd, data, size, offset);
}

ssize_t write(int fd, const void* data, size_t size) {
  ssize_t (*real)(int, const void*, size_t);
  *(void**)&real = next("write");
  const ssize_t result = real(fd, data, size);
  if (result > 0 && counts("write") && matches_suffix(fd)) after_success("write");
  return result;
}
