// Preloaded into the program by a test: once the file named by
// QUENDRA_TEST_CLOCK_STEP_FILE exists, the wall clock reads one hour earlier,
// as after a step of the system clock. The steady clock is left alone.

#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) {
  using Fn = int (*)(clockid_t, struct timespec*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_gettime"));
  static const char* file = std::getenv("QUENDRA_TEST_CLOCK_STEP_FILE");
  const int rc = real(clock, ts);
  if (rc == 0 && file && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    struct stat st;
    if (::stat(file, &st) == 0) ts->tv_sec -= 3600;
  }
  return rc;
}
