// The desktop program: loads the configuration, starts the local server on a
// free port, opens the window on it and runs until the user quits or a
// termination signal arrives; then tears down in a fixed order.

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/log.h"
#include "base/log_every.h"
#include "base/log_output.h"
#include "build_info.h"
#include "core/config.h"
#include "core/session_manager.h"
#include "platform/window/file_chooser.h"
#include "platform/window/window.h"
#include "routes/auth_flow.h"
#include "routes/auth_state.h"
#include "routes/calls.h"
#include "routes/links.h"
#include "routes/routes.h"
#include "server/middleware.h"
#include "server/router.h"
#include "server/server.h"
#include "server/static.h"
#include "signal_watch.h"
#include "static_dir.h"
#include "util/api_client.h"
#include "util/port.h"

namespace quendra::app {
namespace {

constexpr int kPreferredPort = 52718;

// The exit status when the window's display went away (a log-out, a crashed
// X server): the program ended as on Quit, but not because it was asked to.
constexpr int kDisplayLostStatus = 3;

// Descriptors the server may need with every slot taken: a WebSocket holds
// four (its socket and its I/O loop's), and the server keeps up to 512 such
// connections beside its 256 request slots.
constexpr rlim_t kWantedOpenFiles = 8192;

// Ends the process at once with `status`, like a fatal log: nothing is torn
// down, but what was logged reaches its destination, unless the output takes
// nothing for a while (a stopped terminal, a full pipe): the end does not
// wait for it longer than that.
[[noreturn]] void Exit(int status) {
  // Refusals and the like held back by their once-a-second limit.
  base::FlushLogLines();
  (void)base::DrainStandardOutputs(base::kLogDrainBound);
  std::_Exit(status);
}

// A desktop session starts programs with a soft limit of 1024 descriptors,
// fewer than a few hundred open pages need; the hard limit is ours to use.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWantedOpenFiles) return;
  limit.rlim_cur =
      std::min(limit.rlim_max, kWantedOpenFiles);  // RLIM_INFINITY is the largest value
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < kWantedOpenFiles) {
    base::Log("[server] at most {} open files: connections beyond them are refused",
              limit.rlim_cur);
  }
}

int Main() {
  // The user's locale, as the window toolkit would set it, but once and
  // before any thread of ours exists (setlocale races with readers).
  std::setlocale(LC_ALL, "");
  // Blocks of 1 MiB and more (request bodies, backend answers) are mapped on
  // their own and go back to the system as soon as they are freed. A fixed
  // threshold also keeps the trim threshold from growing after such a block,
  // so each thread's arena shrinks again after a burst of requests.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  SignalWatch::CatchSignals();
  base::InitLogging();

  base::Log("Sorvane {} (commit: {}, built: {})", kVersion, kCommit, kBuildTime);
  RaiseOpenFileLimit();

  auto loaded = core::LoadConfig();
  if (!loaded.ok()) {
    base::Log("load config: {}", base::LogText(loaded.error));
    Exit(1);
  }
  const core::Config& config = loaded.config;

  if (!config.ingest.api_base_url.empty()) routes::SetAPIBaseURL(config.ingest.api_base_url);
  util::SetClientVersion(std::string(kVersion));
  routes::SetAppVersion(std::string(kVersion));
  routes::LoadPersistedSession();

  // Lives until the process ends; stopped explicitly at teardown.
  std::shared_ptr<core::SessionManager> session_manager = core::NewSessionManager(config);

  auto router = std::make_shared<server::Router>();
  router->Use(server::RequestLogger());
  router->Use(server::Recoverer());
  router->Use(server::Compress(5));

  std::string static_dir = FindStaticDir();
  base::Log("Serving static files from: {}", static_dir);
  router->Get("/static/*", server::StaticHandler(static_dir));

  routes::LoadRoutes(*router, session_manager);

  auto listener = util::GetAvailablePort(kPreferredPort);
  const int port = listener.Port();
  // The sign-in callback address names the port we hold, not whatever Host
  // a request claims.
  routes::SetLocalPort(port);

  // The router and the server live until the process ends.
  auto srv = std::make_shared<server::Server>(router->AsHandler());
  std::thread([srv, router, port, l = std::move(listener)]() mutable {
    base::Log("Starting server on http://localhost:{}", port);
    std::string err = srv->Serve(std::move(l));
    base::Log("server error: {}", err);
    Exit(1);
  }).detach();  // the server ends with the process

  // No wait for the server task: the listener is already listening, so the
  // window's first request waits in its backlog until the task accepts it.

  const std::string url = "http://localhost:" + std::to_string(port);
  SignalWatch watch;
  std::unique_ptr<platform::window::Window> window;

  // The end, once the window's loop is over or its display is gone: the
  // same steps in the same order, so a call or a recording ends in order.
  // Answers the exit status.
  bool closed = false;
  auto end = [&](bool display_lost) {
    if (!std::exchange(closed, true)) base::Log("Application closed");
    watch.Stop();
    routes::SetFileChooser(nullptr);
    // Nothing can be closed on a display that is gone, nor need be.
    if (window && !display_lost) window->Destroy();
    (void)session_manager->Stop(base::Context::Background());
    return display_lost ? kDisplayLostStatus : 0;
  };
  // The toolkit cannot go on without its display: the end runs right where
  // the loss was met, in the loop or while the window is made or closed.
  platform::window::SetDisplayLostHandler([&] { Exit(end(/*display_lost=*/true)); });

  if (!platform::window::Available()) {
    // Watching first: once this line is out, Ctrl+C ends the program cleanly.
    watch.Start(nullptr);
    base::Log(
        "No display available: the window cannot open; the pages are served on {} "
        "(Ctrl+C ends the program)",
        url);
    watch.WaitFired();
    base::Log("Application closed");
    watch.Stop();
    (void)session_manager->Stop(base::Context::Background());
    Exit(0);
  }

  platform::window::SetupMenu(kVersion, kCommit);
  window = platform::window::Window::Create(/*debug=*/true);
  window->SetTitle("Sorvane");
  window->SetSize(1024, 900);
  window->Navigate(url);

  // The watch fires on a signal or when stopped at teardown; either way it
  // only asks the loop to end, and Stop() joins it before the window goes.
  platform::window::Window* w = window.get();
  watch.Start([w](int) { w->Terminate(); });
  routes::SetFileChooser([w](routes::FileChooserDone done) {
    return w->RunOnMainThread([w, done] { platform::window::ShowAudioFileChooser(*w, done); });
  });

  window->Run();
  Exit(end(/*display_lost=*/false));
}

}  // namespace
}  // namespace quendra::app

int main() { return quendra::app::Main(); }
