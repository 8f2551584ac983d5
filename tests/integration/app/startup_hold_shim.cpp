// Preloaded into the program by a test: start-up stops for good where the
// program looks up its configuration (the first step after the banner), after
// saying so on standard error, so that the test can signal a program that is
// surely still starting.

#include <unistd.h>

#include <cstring>

extern "C" char** environ;

// Looked up by name over the environment itself: asking the C library's own
// getenv would need dlsym, which may itself look up variables.
extern "C" char* getenv(const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "QUENDRA_CONFIG") == 0) {
    static const char kHeld[] = "start-up held\n";
    (void)!::write(2, kHeld, sizeof kHeld - 1);
    for (;;) ::pause();  // a caught signal returns from pause(); start-up stays held
  }
  const size_t n = std::strlen(name);
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  }
  return nullptr;
}
