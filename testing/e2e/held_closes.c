// Preloaded into the program (and the web engine's processes it starts) by the end-to-end tests that
// need a download held at its end: a file whose path contains $KESTROVA_HOLD_PATH is closed only once
// the file $KESTROVA_HOLD_RELEASE exists, so the engine reports the download finished only after the
// test has released it. Every other file is closed at once.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int held(int fd) {
  const char* part = getenv("KESTROVA_HOLD_PATH");
  if (part == NULL || *part == '\0') return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  return strstr(path, part) != NULL;
}

int close(int fd) {
  static int (*next)(int);
  if (next == NULL) next = (int (*)(int))dlsym(RTLD_NEXT, "close");
  if (held(fd)) {
    const char* release = getenv("KESTROVA_HOLD_RELEASE");
    const struct timespec pause = {0, 20 * 1000 * 1000};
    while (release != NULL && access(release, F_OK) != 0) nanosleep(&pause, NULL);
  }
  return next(fd);
}
