/* A stalling name resolver for the tests of the bounds around name lookups, preloaded into a test
 * process (LD_PRELOAD). A lookup of "stall-<ms>.invalid" sleeps <ms> milliseconds, then fails with
 * EAI_AGAIN, the way a resolver whose server does not answer does; every other lookup goes to the
 * system's own getaddrinfo. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static getaddrinfo_fn system_getaddrinfo;
static pthread_once_t found = PTHREAD_ONCE_INIT;

static void find_system_getaddrinfo(void) { system_getaddrinfo = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo"); }

static int stalled;

/* Tells a test that this library is loaded. */
int kestrova_stalling_resolver_loaded(void) { return 1; }

/* Lookups stalling at this moment. */
int kestrova_stalled_lookups(void) { return __atomic_load_n(&stalled, __ATOMIC_SEQ_CST); }

/* The stall of a host name "stall-<ms>.invalid" in milliseconds, or -1 for any other name. */
static long stall_of(const char* node) {
  static const char prefix[] = "stall-";
  static const char suffix[] = ".invalid";
  if (!node || strncmp(node, prefix, sizeof prefix - 1) != 0) return -1;
  const char* digits = node + sizeof prefix - 1;
  char* end = NULL;
  long ms = strtol(digits, &end, 10);
  if (end == digits || ms < 0 || strcmp(end, suffix) != 0) return -1;
  return ms;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  long ms = stall_of(node);
  if (ms >= 0) {
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    __atomic_add_fetch(&stalled, 1, __ATOMIC_SEQ_CST);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    __atomic_sub_fetch(&stalled, 1, __ATOMIC_SEQ_CST);
    return EAI_AGAIN;
  }
  pthread_once(&found, find_system_getaddrinfo);
  if (!system_getaddrinfo) return EAI_SYSTEM;
  return system_getaddrinfo(node, service, hints, res);
}
