/* Test-only LD_PRELOAD shim: makes a file grow while the process reads it,
 * as if something appended to it between a look at its size and the read.
 *
 * On the first read(2) of a descriptor whose /proc/self/fd link ends with
 * FENNIK_TEST_GROW_SUFFIX, FENNIK_TEST_GROW_BYTES zero bytes (default
 * 1 MiB) are appended to that file. After every read of such a descriptor
 * the bytes those reads returned so far are written, in decimal, to the
 * file FENNIK_TEST_GROW_LOG, so that a test can tell how much was read.
 * Never part of the product. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "fd_path.h"

static atomic_int grown;
static atomic_llong returned;

static void append_zeros(int fd) {
  const char* bytes = getenv("FENNIK_TEST_GROW_BYTES");
  long long left = bytes == NULL ? 1 << 20 : atoll(bytes);
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int out = open(link, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (out < 0) abort();
  static const char zeros[4096];
  while (left > 0) {
    const size_t chunk = left < (long long)sizeof zeros ? (size_t)left : sizeof zeros;
    const ssize_t written = write(out, zeros, chunk);
    if (written <= 0) abort();
    left -= written;
  }
  close(out);
}

static void log_returned(long long total) {
  const char* log = getenv("FENNIK_TEST_GROW_LOG");
  if (log == NULL) return;
  const int out = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) abort();
  char text[32];
  const int length = snprintf(text, sizeof text, "%lld\n", total);
  if (write(out, text, (size_t)length) != length) abort();
  close(out);
}

ssize_t read(int fd, void* buffer, size_t count) {
  ssize_t (*real)(int, void*, size_t);
  *(void**)&real = dlsym(RTLD_NEXT, "read");
  if (real == NULL) abort();
  const char* suffix = getenv("FENNIK_TEST_GROW_SUFFIX");
  if (suffix == NULL || !fd_path_ends_with(fd, suffix)) return real(fd, buffer, count);
  if (atomic_exchange(&grown, 1) == 0) append_zeros(fd);
  const ssize_t result = real(fd, buffer, count);
  if (result > 0) log_returned(atomic_fetch_add(&returned, result) + result);
  return result;
}
