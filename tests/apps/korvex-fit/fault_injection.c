/* Injected failures for the tests of korvex-fit, preloaded into the program
 * (LD_PRELOAD).  KORVEX_TEST_FAIL lists calls to fail, "name:N" for the N-th
 * call (from 1) of rename, fsync or pthread_create, separated by commas:
 *   KORVEX_TEST_FAIL=rename:2,fsync:5
 * A failed rename sets EXDEV, a failed fsync EIO, a failed pthread_create
 * returns EAGAIN; every other call goes through to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

enum { kRename, kFsync, kThread, kCalls };
static const char *const kNames[kCalls] = {"rename", "fsync", "pthread_create"};
static atomic_long calls[kCalls];

/* Whether this call, the next of `which`, is one to fail. */
static int fails(int which) {
  const long n = atomic_fetch_add(&calls[which], 1) + 1;
  const char *list = getenv("KORVEX_TEST_FAIL");
  if (list == NULL) return 0;
  const size_t len = strlen(kNames[which]);
  for (const char *p = list; *p != '\0';) {
    if (strncmp(p, kNames[which], len) == 0 && p[len] == ':' && strtol(p + len + 1, NULL, 10) == n)
      return 1;
    const char *comma = strchr(p, ',');
    if (comma == NULL) break;
    p = comma + 1;
  }
  return 0;
}

__attribute__((visibility("default"))) int rename(const char *from, const char *to) {
  if (fails(kRename)) {
    errno = EXDEV;
    return -1;
  }
  int (*next)(const char *, const char *) =
      (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  return next(from, to);
}

__attribute__((visibility("default"))) int fsync(int fd) {
  if (fails(kFsync)) {
    errno = EIO;
    return -1;
  }
  int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return next(fd);
}

__attribute__((visibility("default"))) int pthread_create(pthread_t *thread,
                                                          const pthread_attr_t *attr,
                                                          void *(*start)(void *), void *arg) {
  if (fails(kThread)) return EAGAIN;
  int (*next)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) =
      (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))dlsym(
          RTLD_NEXT, "pthread_create");
  return next(thread, attr, start, arg);
}
