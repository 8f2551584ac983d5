// The program's own pages in the real window (WebKitGTK on a private X
// server), pressed with the pointer as a user does: Sign In, Account
// Settings and the website links open the system browser (an opener
// stand-in that records every address) with what the window says of the
// page each request came from, and none of them is refused.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "../rest/rest_sim.h"
#include "display_environment.h"
#include "gtk_pump.h"
#include "platform/window/rendering.h"
#include "platform/window/window.h"
#include "pointer.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace quendra {
namespace {

namespace fs = std::filesystem;
namespace window = platform::window;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PumpUntil;
using testing::WaitFor;

[[maybe_unused]] auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new testing::DisplayEnvironment);

// Records every address it is asked to open, one per line, and plays the
// browser for the authorisation page: it follows it to the program's
// callback.
constexpr const char* kOpenerScript = R"(#!/bin/sh
printf '%s\n' "$1" >> "$OPENER_LOG"
case "$1" in
  */auth/client\?*) exec curl -sS -L --max-time 30 -o /dev/null "$1" ;;
esac
)";

class OwnPagesTest : public ::testing::Test {
 protected:
  void SetUp() override { Begin(/*desktop_opener=*/false, nullptr); }

  // Starts the program with the recording opener, or with the desktop's
  // own opener finding no browser to start (a home of its own, no display,
  // no browser named), and a window whose rendering path follows
  // `acceleration` (nullptr: as the machine has it).
  void Begin(bool desktop_opener, const char* acceleration) {
    const auto config = home_.Write(
        "config.json", R"({"ingest": {"api_base_url": ")" + testing::APIBase(sim_) + R"("}})");
    const auto opener = home_.Write("opener.sh", kOpenerScript);
    fs::permissions(opener, fs::perms::owner_all);
    std::vector<std::string> env = {"HOME=" + home_.str(),
                                    "QUENDRA_CONFIG=" + config.string(),
                                    "QUENDRA_OPENER=" + opener.string(),
                                    "OPENER_LOG=" + opened_.string(),
                                    "DISPLAY",
                                    "WAYLAND_DISPLAY"};
    if (desktop_opener) {
      env.insert(env.end(),
                 {"QUENDRA_OPENER", "BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"});
    }
    // The program serves without a window of its own; the test's window is
    // the one the user looks at.
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUENDRA_BIN}, env);
    auto started =
        app_->WaitForLine(std::regex(R"(Starting server on (http://localhost:\d+)$)"), 20s);
    ASSERT_TRUE(started);
    base_ = (*started)[1];

    // As start-up makes it.
    if (acceleration) setenv(window::kAccelerationVariable, acceleration, 1);
    w_ = window::Window::Create(/*debug=*/true);
    ASSERT_NE(w_, nullptr);
    w_->SetTitle("Sorvane");
    w_->SetSize(1024, 900);
    w_->SetLoadHandler([this](const std::string& uri, const std::string& error) {
      if (error.empty()) loaded_.push_back(uri);
    });
  }

  void TearDown() override {
    if (w_) w_->Destroy();
  }

  // Navigates and waits until `path` has loaded: this navigation's load,
  // not an earlier one of the same page (a press on the page it replaces
  // would be lost).
  void Show(const std::string& path) {
    loaded_.clear();
    w_->Navigate(base_ + path);
    ASSERT_TRUE(AwaitLoaded(path)) << path;
  }
  bool AwaitLoaded(const std::string& path) {
    return WaitFor([&] { return !loaded_.empty() && loaded_.back() == base_ + path; });
  }

  std::optional<std::string> Eval(const std::string& script) {
    std::optional<std::pair<bool, std::string>> result;
    w_->EvaluateScript(script, [&](bool ok, const std::string& v) { result.emplace(ok, v); });
    if (!PumpUntil([&] { return result.has_value(); }) || !result->first) return std::nullopt;
    return result->second;
  }

  // Presses the first element that matches `selector` (and whose text starts
  // with `text`) with the pointer, once it is the element under its own
  // centre (menus fade in).
  void Press(const std::string& selector, const std::string& text = "") {
    const std::string find = "[...document.querySelectorAll(" + nlohmann::json(selector).dump() +
                             ")].find((e) => e.textContent.trim().startsWith(" +
                             nlohmann::json(text).dump() + "))";
    const std::string where =
        "(() => { const e = " + find +
        "; if (!e) return null; const r = e.getBoundingClientRect();"
        " const x = r.left + r.width / 2, y = r.top + r.height / 2;"
        " const top = document.elementFromPoint(x, y);"
        " return top && e.contains(top) && getComputedStyle(e).visibility === 'visible'"
        " && r.width > 0 ? [x, y] : null; })()";
    nlohmann::json at;
    ASSERT_TRUE(WaitFor([&] {
      auto v = Eval(where);
      if (!v) return false;
      at = nlohmann::json::parse(*v, nullptr, false);
      return at.is_array();
    })) << "nothing to press at "
        << selector << " " << text;

    const auto [ox, oy] = testing::ScreenOrigin(GTK_WIDGET(w_->NativeWebView()));
    testing::PressAt(ox + static_cast<int>(at[0].get<double>()),
                     oy + static_cast<int>(at[1].get<double>()));
  }

  std::vector<std::string> Opened() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadFileText(opened_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string AwaitOpened(size_t n) {
    if (!WaitFor([&] { return Opened().size() >= n; })) return "<not opened>";
    return Opened()[n - 1];
  }

  // The statuses the program answered requests for `path` with, in order
  // (from its request log).
  std::vector<std::string> Answered(const std::string& path) {
    const std::regex re("\"GET " +
                        std::regex_replace(base_ + path, std::regex(R"([.?])"), R"(\$&)") +
                        " HTTP/1.1\" from .* - (\\d{3}) ");
    std::vector<std::string> statuses;
    for (const std::string& line : app_->StdoutLines()) {
      std::smatch m;
      if (std::regex_search(line, m, re)) statuses.push_back(m[1]);
    }
    return statuses;
  }
  std::vector<std::string> AwaitAnswered(const std::string& path, size_t n) {
    (void)WaitFor([&] { return Answered(path).size() >= n; });
    return Answered(path);
  }

  testing::SimProcess sim_;
  testing::TempDir home_{"quendra-own-pages"};
  fs::path opened_ = home_.path() / "opened.txt";
  std::unique_ptr<ChildProcess> app_;
  std::string base_;
  std::unique_ptr<window::Window> w_;
  std::vector<std::string> loaded_;
};

TEST_F(OwnPagesTest, SignInAccountSettingsAndWebsiteLinksOpenTheBrowser) {
  const std::string sim = testing::APIBase(sim_);
  Show("/login");

  // Sign In: the waiting page, the authorisation page in the browser, and
  // the window moves on to /home by itself once the browser signed in.
  Press("a[href=\"/auth/start\"]");
  ASSERT_TRUE(AwaitLoaded("/auth/start"));
  const std::string authorise = AwaitOpened(1);
  EXPECT_EQ(authorise.rfind(sim + "/auth/client?redirect_uri=", 0), 0u) << authorise;
  ASSERT_TRUE(AwaitLoaded("/home"));

  // Account Settings, from the menu of the bar: the settings page in the
  // browser, and the window back on the page it showed.
  loaded_.clear();
  Press(".navbar-end [role=\"button\"]");
  Press("a[href=\"/account\"]", "Account Settings");
  EXPECT_EQ(AwaitOpened(2), sim + "/app/settings");
  EXPECT_TRUE(AwaitLoaded("/home"));

  // The website links of the sign-in page; the window stays where it is.
  Show("/login");
  size_t n = 2;
  for (const auto& [text, address] : std::vector<std::pair<std::string, std::string>>{
           {"Sign up on", "https://sorvane.com/signup"},
           {"Terms", "https://sorvane.com/terms"},
           {"Privacy Policy", "https://sorvane.com/privacy"}}) {
    Press("a[href=\"#\"]", text);
    EXPECT_EQ(AwaitOpened(++n), address) << text;
  }
  EXPECT_EQ(w_->Uri(), base_ + "/login");

  // Each press was one request, served, and nothing else was opened.
  EXPECT_EQ(AwaitAnswered("/auth/start", 1), std::vector<std::string>{"200"});
  EXPECT_EQ(AwaitAnswered("/account", 1), std::vector<std::string>{"303"});
  EXPECT_EQ(AwaitAnswered("/api/open-external", 3),
            (std::vector<std::string>{"200", "200", "200"}));
  EXPECT_EQ(Opened().size(), n);
  // A refusal of the test's own after the presses: once its line is in, a
  // refusal of theirs would be in too, and it is the only one.
  const std::string port = base_.substr(base_.rfind(':') + 1);
  auto refused = testing::HttpRequest(
      std::stoi(port), "GET /auth/start HTTP/1.1\r\nHost: localhost:" + port +
                           "\r\nSec-Fetch-Site: cross-site\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  ASSERT_TRUE(
      app_->WaitForLog("Refused GET /auth/start from another site (Sec-Fetch-Site: cross-site)"));
  const auto lines = app_->StderrLines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("Refused ") != std::string::npos; }),
      1);
}

// Where the desktop's opener finds no browser to start, the window's sign-in
// says the browser could not be opened and shows the whole address, to
// select or copy with a press and open by hand, and the way back to the
// sign-in page; the address opened elsewhere signs in, and the window moves
// on by itself. Account Settings then does the same for the settings page,
// with the way back to where it was pressed. On both rendering paths.
class OpenByHandTest : public OwnPagesTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { Begin(/*desktop_opener=*/true, GetParam()); }

  // Presses Sign In on the sign-in page; answers the address shown.
  std::string SignInPressed() {
    Show("/login");
    Press("a[href=\"/auth/start\"]");
    if (!AwaitLoaded("/auth/start")) {
      ADD_FAILURE() << "Sign In pressed, and /auth/start never loaded";
      return "";
    }
    EXPECT_EQ(Eval("document.title"), "Failed to open browser");
    return Eval("document.getElementById('auth-address').textContent").value_or("");
  }
};

TEST_P(OpenByHandTest, WithoutABrowserTheWindowGivesTheAddressAndAWayBack) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "before", -1);

  const std::string first = SignInPressed();
  auto logged = app_->WaitForLine(std::regex("Opening system browser for auth: (.*)$"), 20s);
  ASSERT_TRUE(logged);
  EXPECT_EQ(first, (*logged)[1]);
  EXPECT_TRUE(app_->WaitForLog(R"(Failed to open browser: "xdg-open" exited with status 3)"));
  // Shown whole, inside the window.
  EXPECT_EQ(Eval(R"((() => {
    const e = document.getElementById('auth-address');
    const r = e.getBoundingClientRect();
    return String(r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 &&
                  r.right <= innerWidth && e.scrollWidth <= e.clientWidth);
  })())"),
            "true");

  // The way back, pressed with the pointer.
  Press("a[href=\"/login\"]", "Back to sign in");
  ASSERT_TRUE(AwaitLoaded("/login"));

  // Again; this time the address is copied with a press.
  const std::string address = SignInPressed();
  ASSERT_NE(address, first);
  Press("#copy-address", "Copy address");
  std::string copied;
  EXPECT_TRUE(PumpUntil([&] {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    copied = text != nullptr ? text : "";
    g_free(text);
    return copied == address;
  })) << "clipboard: "
      << copied;
  EXPECT_TRUE(WaitFor(
      [&] { return Eval("document.getElementById('copy-address').textContent") == "Copied"; }));

  // A browser elsewhere on this machine opens it: the authorisation page
  // sends it on to the program's callback.
  static const std::regex split(R"(^http://[^/]*:(\d+)(/.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(address, m, split)) << address;
  auto authorised = testing::HttpRequest(
      std::stoi(m[1]), "GET " + m[2].str() + " HTTP/1.1\r\nHost: 127.0.0.1:" + m[1].str() +
                           "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(authorised && authorised->status == 302);
  const std::string callback = authorised->headers["location"];
  ASSERT_TRUE(std::regex_match(callback, m, split)) << callback;
  auto done = testing::HttpRequest(
      std::stoi(m[1]), "GET " + m[2].str() + " HTTP/1.1\r\nHost: localhost:" + m[1].str() +
                           "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(done);
  EXPECT_NE(done->body.find("Sign in successful!"), std::string::npos) << done->body;
  EXPECT_TRUE(AwaitLoaded("/home"));

  // Signed in, Account Settings from the bar's menu says the same of the
  // settings page, and its way back leads to the page it was pressed on.
  const std::string settings = testing::APIBase(sim_) + "/app/settings";
  for (const std::string from : {"/home", "/calls/call-acme-discovery"}) {
    SCOPED_TRACE(from);
    Show(from);
    Press(".navbar-end [role=\"button\"]");
    Press("a[href=\"/account\"]", "Account Settings");
    ASSERT_TRUE(AwaitLoaded("/account"));
    EXPECT_EQ(Eval("document.title"), "Failed to open browser");
    EXPECT_EQ(Eval("document.getElementById('auth-address').textContent"), settings);
    gtk_clipboard_set_text(clipboard, "before", -1);
    Press("#copy-address", "Copy address");
    EXPECT_TRUE(PumpUntil([&] {
      gchar* text = gtk_clipboard_wait_for_text(clipboard);
      copied = text != nullptr ? text : "";
      g_free(text);
      return copied == settings;
    })) << "clipboard: "
        << copied;
    // Still there: nothing to wait for, so nothing moves the window on.
    EXPECT_EQ(w_->Uri(), base_ + "/account");
    Press("a[href=\"" + from + "\"]", "Back");
    EXPECT_TRUE(AwaitLoaded(from));
  }
  EXPECT_EQ(AwaitAnswered("/account", 2), (std::vector<std::string>{"500", "500"}));
  // Nothing was opened by the recording opener: the desktop's own ran.
  EXPECT_TRUE(Opened().empty());
}

INSTANTIATE_TEST_SUITE_P(RenderingPaths, OpenByHandTest, ::testing::Values("off", "on"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param) == "on" ? "Composited"
                                                                   : "PaintedOnTheCpu";
                         });

}  // namespace
}  // namespace quendra
