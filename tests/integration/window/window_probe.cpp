// Helper of the window tests and of tools/screenshot-window.sh.
//
//   window_probe                report what the window layer makes of the
//                               display it was started with (a fresh process
//                               that has not touched GTK yet)
//   window_probe --show URL     open the application window on URL with its
//                               menu and run until closed or SIGTERM/SIGINT
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "platform/window/window.h"

namespace window = quendra::platform::window;

namespace {

int Show(const char* url) {
  if (!window::Available()) {
    std::fprintf(stderr, "window_probe: no display\n");
    return 1;
  }
  // Signals are taken by a thread of our own, which ends the loop the way
  // the program's signal task does.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  window::SetupMenu("0.1.0", "0000000000000000000000000000000000000000");
  auto w = window::Window::Create(true);
  w->SetTitle("Sorvane");
  w->SetSize(1024, 900);
  w->Navigate(url);

  std::thread watcher([&] {
    int got = 0;
    sigwait(&signals, &got);
    if (got == SIGTERM || got == SIGINT) w->Terminate();
  });
  w->Run();
  // Wake the watcher if the window ended the loop itself.
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  w->Destroy();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--show") == 0) return Show(argv[2]);
  const bool available = window::Available();
  auto created = window::Window::Create(false);
  std::printf("available=%d window=%d\n", available ? 1 : 0, created != nullptr ? 1 : 0);
  return 0;
}
