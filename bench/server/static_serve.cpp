// Serves a folder under /static/ the way the program mounts its static
// files: request log, recovery and gzip middlewares in front of the static
// handler, on the real server. Driven from outside by vs_nginx.sh.
// Usage: bench_static_serve <folder> [port]   (prints "port <n>" when ready)

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/middleware.h"
#include "server/router.h"
#include "server/server.h"
#include "server/static.h"
#include "util/port.h"

int main(int argc, char** argv) {
  using namespace quendra;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [port]\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto router = std::make_shared<server::Router>();
  router->Use(server::RequestLogger());
  router->Use(server::Recoverer());
  router->Use(server::Compress(5));
  router->Get("/static/*", server::StaticHandler(argv[1]));

  util::Listener listener = util::Listen(argc > 2 ? std::atoi(argv[2]) : 0);
  if (!listener.Bound()) {
    std::fprintf(stderr, "listen: %s\n", listener.Error().c_str());
    return 1;
  }
  std::fprintf(stderr, "port %d\n", listener.Port());
  server::Server srv(router->AsHandler());
  const std::string err = srv.Serve(std::move(listener));
  std::fprintf(stderr, "serve: %s\n", err.c_str());
  return 1;
}
