#pragma once
// Runs the GTK main context of a window test until a condition holds.

#include <functional>

#include <gtk/gtk.h>

namespace quendra::testing {

// How long a window test waits for anything before it gives up: a guard
// against a hang, not a measure of speed. On a busy machine a composited page
// whose shaders are not yet in the cache took over a minute for its first
// frames (the software renderer compiles them on the CPU).
inline constexpr guint kDeadlineSeconds = 180;

// Runs the GTK main context until done() holds or kDeadlineSeconds pass;
// done is asked once per iteration and its last answer is returned.
inline bool PumpUntil(const std::function<bool()>& done) {
  bool expired = false;
  guint timer = g_timeout_add_seconds(
      kDeadlineSeconds,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  bool ok = false;
  while (!(ok = done()) && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return ok;
}

// PumpUntil for a done() that watches what happens elsewhere (the web
// process, the program, the screen), which wakes no loop here: the loop is
// woken every `every_ms` to ask again.
inline bool WaitFor(const std::function<bool()>& done, guint every_ms = 20) {
  const guint tick = g_timeout_add(
      every_ms, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const bool ok = PumpUntil(done);
  g_source_remove(tick);
  return ok;
}

}  // namespace quendra::testing
