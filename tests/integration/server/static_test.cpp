// The static folder: types, caching headers, and no way out of the folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "server/middleware.h"
#include "server/router.h"
#include "server/static.h"

namespace quendra::server::testing {
namespace {

namespace fs = std::filesystem;

// <tmp>/secret.txt sits next to the served folder <tmp>/static.
class StaticTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so top_ is a fresh folder each test; the secret and the
  // siblings live there, and only dir_ is served.
  void SetUp() override {
    char tmpl[] = "/tmp/quendra-static-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    dir_ = top_ / "static";
    fs::create_directories(dir_ / "sub");
    // The one file outside the served folder; every refused request below is checked for its
    // words.
    Put(top_ / "secret.txt", "top secret");
    Put(dir_ / "app.js", "console.log(1);");
    Put(dir_ / "style.css", "body{color:red}");
    Put(dir_ / "logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0'));
    Put(dir_ / "icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>");
    Put(dir_ / "favicon.ico", std::string("\0\0\1\0", 4));
    Put(dir_ / "page.html", "<html></html>");
    Put(dir_ / "data.json", "{}");
    Put(dir_ / "font.woff2", "wOF2....");
    Put(dir_ / "beep.wav", "RIFF....WAVEfmt ");
    Put(dir_ / "README", "plain words");
    Put(dir_ / "sub" / "nested.txt", "nested");
    Put(dir_ / "odd name.txt", "spaced");
    // An absolute link from inside to the secret, which must never be served.
    fs::create_symlink(top_ / "secret.txt", dir_ / "link-out.txt");
    // A folder link to the parent, so up/secret.txt names the secret through a folder in the path.
    fs::create_symlink(top_, dir_ / "up");
    // An absolute link that stays inside; ServesFilesWithTheirTypes expects it to be served.
    fs::create_symlink(dir_ / "sub" / "nested.txt", dir_ / "link-in.txt");
    // Relative links, inside and out; a folder link that stays inside.
    fs::create_symlink("sub/nested.txt", dir_ / "rel-in.txt");
    // No extension of its own, so its type can come only from the app.js it leads to.
    fs::create_symlink("app.js", dir_ / "script-link");
    fs::create_symlink("../secret.txt", dir_ / "rel-out.txt");
    fs::create_symlink("../../secret.txt", dir_ / "sub" / "deep-out.txt");
    // sub/back leads back to the served folder itself, so sub/back/app.js is inside, while
    // sub/back/../secret.txt is refused.
    fs::create_symlink("..", dir_ / "sub" / "back");
    // Two levels up from sub is top_, outside the folder.
    fs::create_symlink("../..", dir_ / "sub" / "way-up");
    // A sibling whose name starts with the folder's own.
    fs::create_directories(top_ / "static-evil");
    Put(top_ / "static-evil" / "x.txt", "top secret");
    // The folder path "/tmp/.../static" is a string prefix of "/tmp/.../static-evil", so these two
    // links must still be refused.
    fs::create_symlink(top_ / "static-evil" / "x.txt", dir_ / "sibling.txt");
    fs::create_symlink("../static-evil", dir_ / "sibling-dir");
    // Through the process's own view of the file system.
    fs::create_symlink("/proc/self/root" + (top_ / "secret.txt").string(), dir_ / "magic.txt");
    // Leads to the test process's working directory, which lies outside the folder.
    fs::create_symlink("/proc/self/cwd", dir_ / "magic-dir");
    // Full paths: into the folder by way of its parent, and to the folder
    // itself; a chain of links.
    fs::create_symlink(dir_.string() + "/../secret.txt", dir_ / "abs-dotdot.txt");
    // A link to the served folder itself: files under it are served, but the link opened as a file
    // is not.
    fs::create_symlink(dir_, dir_ / "root-link");
    fs::create_symlink("link-in.txt", dir_ / "chain.txt");
    // Two links naming each other, so following them never ends on a file.
    fs::create_symlink("loop-b", dir_ / "loop-a");
    fs::create_symlink("loop-a", dir_ / "loop-b");
    // A named pipe: opening it for reading blocks until a writer appears, so serving it would hang
    // the request.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.txt").c_str(), 0600), 0);

    // Compression wraps the handler so CompressedWhenTheClientAccepts can check gzip bodies.
    router_.Use(Compress(5));
    router_.Handle("*", "/static/*", StaticHandler(dir_.string()));
    server_ = std::make_unique<TestServer>(router_.AsHandler());
  }
  void TearDown() override {
    // The server goes first, so the tree is removed only after nothing serves from it.
    server_.reset();
    fs::remove_all(top_);
  }
  static void Put(const fs::path& p, const std::string& content) {
    // Binary mode keeps NUL bytes and "\r\n" as written.
    std::ofstream(p, std::ios::binary) << content;
  }
  Response Get(const std::string& target, std::string_view extra = {}) {
    // extra is header lines, each ending in "\r\n", added after Host.
    return Fetch(server_->port(), GetRequest(server_->host(), target, extra));
  }

  fs::path top_;
  fs::path dir_;
  Router router_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(StaticTest, ServesFilesWithTheirTypes) {
  // Each case is target, expected Content-Type and body; an empty type means 404, and an empty
  // body leaves the body unchecked.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/static/app.js", "text/javascript; charset=utf-8", "console.log(1);"},
      {"/static/style.css", "text/css; charset=utf-8", "body{color:red}"},
      {"/static/logo.png", "image/png", ""},
      {"/static/icon.svg", "image/svg+xml", ""},
      {"/static/favicon.ico", "image/x-icon", ""},
      {"/static/page.html", "text/html; charset=utf-8", "<html></html>"},
      {"/static/data.json", "application/json", "{}"},
      {"/static/font.woff2", "font/woff2", "wOF2...."},
      {"/static/beep.wav", "audio/wav", ""},
      {"/static/README", "text/plain; charset=utf-8", "plain words"},
      {"/static/sub/nested.txt", "text/plain; charset=utf-8", "nested"},
      {"/static/odd%20name.txt", "text/plain; charset=utf-8", "spaced"},
      {"/static/sub/../app.js", "", ""},  // ".." is refused even when it stays inside
      {"/static/link-in.txt", "text/plain; charset=utf-8", "nested"},
      {"/static/rel-in.txt", "text/plain; charset=utf-8", "nested"},
      {"/static/sub/back/app.js", "text/javascript; charset=utf-8", "console.log(1);"},
      {"/static/root-link/app.js", "text/javascript; charset=utf-8", "console.log(1);"},
      {"/static/chain.txt", "text/plain; charset=utf-8", "nested"},
      // A link's type is its target's.
      {"/static/script-link", "text/javascript; charset=utf-8", "console.log(1);"},
  };
  for (const auto& [target, type, body] : cases) {
    Response r = Get(target);
    if (type.empty()) {
      EXPECT_EQ(r.status, 404) << target;
      continue;
    }
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.headers.Get("Content-Type"), type) << target;
    EXPECT_TRUE(r.headers.Has("Last-Modified")) << target;
    // Binary files have "" as body here, so their bytes are not compared.
    if (!body.empty()) {
      EXPECT_EQ(r.body, body) << target;
    }
  }
}

TEST_F(StaticTest, NothingOutsideTheFolderIsReachable) {
  // Encoded dots and slashes, backslashes, links out, a NUL, folders and a missing file all get
  // the same answer.
  const std::vector<std::string> attempts = {
      "/static/../secret.txt",
      "/static/%2e%2e/secret.txt",
      "/static/%2E%2E/secret.txt",
      "/static/..%2fsecret.txt",
      "/static/%2e%2e%2fsecret.txt",
      "/static/sub/..%2f..%2fsecret.txt",
      "/static//etc/passwd",
      "/static/%2fetc%2fpasswd",
      "/static/..\\secret.txt",
      "/static/sub\\..\\..\\secret.txt",
      "/static/%5c..%5csecret.txt",
      "/static/link-out.txt",
      "/static/up/secret.txt",
      "/static/rel-out.txt",
      "/static/sub/deep-out.txt",
      "/static/sub/way-up/secret.txt",
      "/static/sub/back/../secret.txt",
      "/static/sibling.txt",
      "/static/sibling-dir/x.txt",
      "/static/magic.txt",
      "/static/magic-dir/etc/passwd",
      "/static/abs-dotdot.txt",
      "/static/root-link/abs-dotdot.txt",
      "/static/loop-a",
      "/static/pipe.txt",  // no writer: must not wait for one
      "/static/app.js%00.png",
      "/static/sub",
      "/static/sub/",
      "/static/",
      "/static/missing.js",
  };
  for (const auto& target : attempts) {
    Response r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    // The exact body shows a refusal looks the same as a file that is not there.
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << target;
  }
}

TEST_F(StaticTest, ConditionalAndHeadRequests) {
  Response first = Get("/static/app.js");
  ASSERT_EQ(first.status, 200);
  // The stamp sent back unchanged must give 304 with an empty body.
  const std::string stamp = first.headers.Get("Last-Modified");
  ASSERT_FALSE(stamp.empty());

  Response unchanged = Get("/static/app.js", "If-Modified-Since: " + stamp + "\r\n");
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  // An older date means the file changed since, so the full answer comes.
  Response old = Get("/static/app.js", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n");
  EXPECT_EQ(old.status, 200);
  // A date that cannot be read is ignored and the file is sent.
  Response garbage = Get("/static/app.js", "If-Modified-Since: yesterday\r\n");
  EXPECT_EQ(garbage.status, 200);

  Response head =
      Fetch(server_->port(),
            "HEAD /static/app.js HTTP/1.1\r\nHost: " + server_->host() + "\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  // HEAD reports the GET body's length: "console.log(1);" is 15 bytes.
  EXPECT_EQ(head.headers.Get("Content-Length"), "15");

  Response post =
      Fetch(server_->port(), "POST /static/app.js HTTP/1.1\r\nHost: " + server_->host() +
                                 "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, 405);
  // Only GET and HEAD are served; POST gets 405 with this list.
  EXPECT_EQ(post.headers.Get("Allow"), "GET, HEAD");
}

TEST_F(StaticTest, CompressedWhenTheClientAccepts) {
  // 20000 equal bytes, written after the server started, so the file is looked up per request.
  Put(dir_ / "big.js", std::string(20000, ';'));
  Response r = Get("/static/big.js", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(r.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(r.body), std::string(20000, ';'));
}

// The one-call kernel check and the slower full resolution must agree on
// every name, since kernels without openat2 only have the second.
TEST_F(StaticTest, BothWaysOfOpeningKeepTheSameRule) {
  auto folder = OpenStaticFolder(dir_.string());
  ASSERT_NE(folder, nullptr);
  // The root is canonical and ends in "/", which sets it apart from a sibling such as static-evil.
  EXPECT_EQ(folder->root, fs::canonical(dir_).string() + "/");
  struct Case {
    std::string name;
    std::string content;  // "" when it must not open
    // The file name the resolved path must end in; the served type is taken from it.
    std::string type_from;
  };
  const std::vector<Case> cases = {
      {"app.js", "console.log(1);", "app.js"},
      {"sub/nested.txt", "nested", "nested.txt"},
      {"link-in.txt", "nested", "nested.txt"},
      {"rel-in.txt", "nested", "nested.txt"},
      {"script-link", "console.log(1);", "app.js"},
      {"sub/back/app.js", "console.log(1);", "app.js"},
      {"root-link/sub/nested.txt", "nested", "nested.txt"},
      {"chain.txt", "nested", "nested.txt"},
      {"link-out.txt", "", ""},
      {"rel-out.txt", "", ""},
      {"sub/deep-out.txt", "", ""},
      {"sub/way-up/secret.txt", "", ""},
      {"up/secret.txt", "", ""},
      {"sibling.txt", "", ""},
      {"sibling-dir/x.txt", "", ""},
      {"magic.txt", "", ""},
      {"magic-dir/etc/passwd", "", ""},
      {"abs-dotdot.txt", "", ""},
      {"root-link/rel-out.txt", "", ""},
      {"root-link", "", ""},
      {"loop-a", "", ""},
      {"missing.js", "", ""},
  };
  // Both ways run over the same cases, the kernel call first, then the full resolution.
  for (bool kernel_first : {true, false}) {
    for (const auto& tc : cases) {
      const std::string what = tc.name + (kernel_first ? " (openat2)" : " (resolving)");
      std::string resolved;
      base::UniqueFd fd = OpenBeneath(*folder, tc.name, resolved, kernel_first);
      if (tc.content.empty()) {
        // Any case that must not open has to give an empty descriptor in both ways.
        EXPECT_FALSE(fd) << what;
        continue;
      }
      ASSERT_TRUE(fd) << what;
      char buf[64] = {};
      const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      // All contents here fit in 64 bytes; a failed read gives n below 1 and an empty string,
      // which fails the comparison.
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), tc.content) << what;
      // For example script-link resolves to a path ending in app.js.
      EXPECT_EQ(fs::path(resolved).filename(), tc.type_from) << what;
    }
  }
}

// The folder is opened when the handler is made; one that appears later
// is still found.
TEST_F(StaticTest, FolderMadeAfterStartUpIsServed) {
  const fs::path later = top_ / "later";
  Router router;
  router.Handle("*", "/static/*", StaticHandler(later.string()));
  TestServer srv(router.AsHandler());
  // The folder does not exist yet, so the first request is 404.
  EXPECT_EQ(Fetch(srv.port(), GetRequest(srv.host(), "/static/a.txt")).status, 404);
  fs::create_directories(later);
  Put(later / "a.txt", "late");
  // The same handler now finds the folder and file, so the earlier failure was not kept.
  Response r = Fetch(srv.port(), GetRequest(srv.host(), "/static/a.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late");
}

TEST(StaticMissingFolder, EveryRequestIsNotFound) {
  Router router;
  // A folder that does not exist: the handler is still made, and each request gets 404.
  router.Handle("*", "/static/*", StaticHandler("/nonexistent/quendra/static"));
  TestServer srv(router.AsHandler());
  EXPECT_EQ(Fetch(srv.port(), GetRequest(srv.host(), "/static/app.js")).status, 404);
}

TEST(ContentTypeTable, ByExtension) {
  // Only the last dot of the name counts, and case is ignored: ".JS" maps like ".js".
  EXPECT_EQ(ContentTypeByExtension("a/b/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("x.mjs"), "text/javascript; charset=utf-8");
  // A dot in a folder name gives no extension to the file below it.
  EXPECT_EQ(ContentTypeByExtension("dir.d/file"), "");
  // No extension gives an empty type, yet ServesFilesWithTheirTypes still expects README as
  // text/plain.
  EXPECT_EQ(ContentTypeByExtension("noext"), "");
}

}  // namespace
}  // namespace quendra::server::testing
