/* Test-only LD_PRELOAD shim: swaps a downloaded package just before it is
 * unpacked.
 *
 * When FENNIK_TEST_PACKAGE_REPLACEMENT names a file, the first fstat of a
 * descriptor whose file is a non-empty ".../.velqor-work/package" first
 * copies that file over the package in place (same inode, through that
 * descriptor). The download has checked the package's SHA-256 by then, so
 * the unpacking step, which reads the file it downloaded into, sees a
 * package that passed the download check and was changed afterwards.
 * Never part of the product. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "fd_path.h"

typedef int (*fstat_function)(int, struct stat*);
typedef int (*fstat64_function)(int, struct stat64*);

static const char package_suffix[] = "/.velqor-work/package";

/* The POSIX way to take a function from dlsym without a pointer cast that
 * ISO C does not define. */
static fstat_function real_fstat(void) {
  static fstat_function function;
  if (function == NULL) *(void**)&function = dlsym(RTLD_NEXT, "fstat");
  return function;
}

static fstat64_function real_fstat64(void) {
  static fstat64_function function;
  if (function == NULL) *(void**)&function = dlsym(RTLD_NEXT, "fstat64");
  return function;
}

static int is_package(int fd) { return fd_path_ends_with(fd, package_suffix); }

/* Copies the replacement over the package open at `fd`; any failure aborts
 * the test run, so that a test never passes without the swap it asked
 * for. */
static void replace_package(int fd) {
  const char* replacement = getenv("FENNIK_TEST_PACKAGE_REPLACEMENT");
  if (replacement == NULL) return;
  const int from = open(replacement, O_RDONLY | O_CLOEXEC);
  if (from < 0) abort();
  char buffer[65536];
  off_t offset = 0;
  ssize_t count;
  while ((count = read(from, buffer, sizeof buffer)) > 0) {
    if (pwrite(fd, buffer, (size_t)count, offset) != count) abort();
    offset += count;
  }
  if (count < 0 || ftruncate(fd, offset) != 0) abort();
  close(from);
}

/* The package is asked for its size when unpacking starts to read it; it
 * is empty when the download creates it. True when `fd` was swapped now:
 * its status must be asked again. */
static int swap_once(int fd, off_t size) {
  static int swapped;
  if (swapped || size == 0 || !is_package(fd)) return 0;
  swapped = 1;
  replace_package(fd);
  return 1;
}

int fstat(int fd, struct stat* status) {
  const int result = real_fstat()(fd, status);
  if (result != 0 || !swap_once(fd, status->st_size)) return result;
  return real_fstat()(fd, status);
}

/* The large-file name, for builds that use it. */
int fstat64(int fd, struct stat64* status) {
  const int result = real_fstat64()(fd, status);
  if (result != 0 || !swap_once(fd, status->st_size)) return result;
  return real_fstat64()(fd, status);
}
