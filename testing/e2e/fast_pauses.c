// Preloaded into the program by the end-to-end tests that need its background threads busy: every
// pause of 1 to 5 s (the managed gateway supervisor's 2 s between ticks) lasts 1 ms instead, so
// that the supervisor works at every moment of the program's life, its end included. Shorter
// pauses and longer ones (the 15 s schedule tick) are kept.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

static struct timespec shortened(const struct timespec* pause) {
  struct timespec kept = *pause;
  if (kept.tv_sec >= 1 && kept.tv_sec < 5) {
    kept.tv_sec = 0;
    kept.tv_nsec = 1000000;
  }
  return kept;
}

int nanosleep(const struct timespec* pause, struct timespec* left) {
  static int (*next)(const struct timespec*, struct timespec*);
  if (next == NULL) next = (int (*)(const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "nanosleep");
  const struct timespec kept = shortened(pause);
  return next(&kept, left);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* pause, struct timespec* left) {
  static int (*next)(clockid_t, int, const struct timespec*, struct timespec*);
  if (next == NULL)
    next = (int (*)(clockid_t, int, const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "clock_nanosleep");
  if ((flags & TIMER_ABSTIME) != 0) return next(clock, flags, pause, left);
  const struct timespec kept = shortened(pause);
  return next(clock, flags, &kept, left);
}
