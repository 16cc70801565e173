/* Test-only LD_PRELOAD shim: swaps a downloaded package just before it is
 * unpacked.
 *
 * When FENNIK_TEST_PACKAGE_REPLACEMENT names a file, every read-only open of
 * a path ending in "/.velqor-work/package", or of "package" relative to an
 * open directory whose path ends in "/.velqor-work", first copies that file
 * over the package in place (same inode). The download has checked the package's
 * SHA-256 by then, so the unpacking step sees a package that passed the
 * download check and was changed afterwards. Never part of the product. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*openat_function)(int, const char*, int, ...);

static const char package_suffix[] = "/.velqor-work/package";

static openat_function real_openat(void) {
  static openat_function function;
  /* The POSIX way to take a function from dlsym without a pointer cast
   * that ISO C does not define. */
  if (function == NULL) *(void**)&function = dlsym(RTLD_NEXT, "openat");
  return function;
}

static int ends_with(const char* text, const char* suffix) {
  const size_t length = strlen(text);
  const size_t suffix_length = strlen(suffix);
  return length >= suffix_length && strcmp(text + length - suffix_length, suffix) == 0;
}

static int is_work_directory(int directory) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", directory);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return 0;
  target[length] = '\0';
  return ends_with(target, "/.velqor-work");
}

static int is_package_read(int directory, const char* path, int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY) return 0;
  if (ends_with(path, package_suffix)) return 1;
  return directory != AT_FDCWD && strcmp(path, "package") == 0 && is_work_directory(directory);
}

/* Copies the replacement over `path`; any failure aborts the test run, so
 * that a test never passes without the swap it asked for. */
static void replace_package(int directory, const char* path) {
  const char* replacement = getenv("FENNIK_TEST_PACKAGE_REPLACEMENT");
  if (replacement == NULL) return;
  const int from = real_openat()(AT_FDCWD, replacement, O_RDONLY | O_CLOEXEC);
  const int to = real_openat()(directory, path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (from < 0 || to < 0) abort();
  char buffer[65536];
  ssize_t count;
  while ((count = read(from, buffer, sizeof buffer)) > 0) {
    if (write(to, buffer, (size_t)count) != count) abort();
  }
  if (count < 0 || close(to) != 0) abort();
  close(from);
}

static int open_swapped(int directory, const char* path, int flags, mode_t mode) {
  if (is_package_read(directory, path, flags)) replace_package(directory, path);
  return real_openat()(directory, path, flags, mode);
}

static mode_t mode_argument(int flags, va_list arguments) {
  const int needs_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return needs_mode ? (mode_t)va_arg(arguments, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_swapped(AT_FDCWD, path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return open_swapped(directory, path, flags, mode);
}

/* The large-file names, for builds that use them. */
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int directory, const char* path, int flags, ...) __attribute__((alias("openat")));
