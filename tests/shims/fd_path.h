/* Test-only: what a descriptor names, for the tests' preloaded libraries. */
#ifndef FENNIK_TESTS_SHIMS_FD_PATH_H
#define FENNIK_TESTS_SHIMS_FD_PATH_H

#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Whether the path that /proc/self/fd shows for `fd` ends with `suffix`. */
static int fd_path_ends_with(int fd, const char* suffix) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return 0;
  target[length] = '\0';
  const size_t suffix_length = strlen(suffix);
  return (size_t)length >= suffix_length && strcmp(target + length - suffix_length, suffix) == 0;
}

#endif
