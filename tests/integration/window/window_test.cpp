// The native window against a real X server (a private Xvfb) and real
// WebKit web processes, loading pages from a local HTTP server.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "display_environment.h"
#include "gtk_pump.h"
#include "page_server.h"
#include "platform/window/rendering.h"
#include "platform/window/window.h"

// The process's environment, which RunProbe copies so the probe inherits everything except the
// display variables.
extern char** environ;

namespace window = quendra::platform::window;
using quendra::testing::PageServer;

namespace {

// Turns a hang into a failure; no test depends on how long anything takes.

[[maybe_unused]] auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new quendra::testing::DisplayEnvironment);

using quendra::testing::kDeadlineSeconds;
using quendra::testing::PumpUntil;

// Ends a Run that would otherwise never return by closing the window, and
// remembers that it had to.
class Watchdog {
 public:
  explicit Watchdog(window::Window& w) : window_(w) {
    // A GLib timeout on the default main context; it fires only while that context is iterated,
    // for example inside Run.
    source_ = g_timeout_add_seconds(kDeadlineSeconds, Fire, this);
  }
  ~Watchdog() {
    // After Fire has returned G_SOURCE_REMOVE the source no longer exists, so it is not removed a
    // second time.
    if (!fired_) g_source_remove(source_);
  }
  bool fired() const { return fired_; }

 private:
  static gboolean Fire(gpointer data) {
    auto* self = static_cast<Watchdog*>(data);
    self->fired_ = true;
    // Destroying the window is what ends a stuck Run; ClosingTheWindowEndsRun checks that closing
    // the window ends Run.
    self->window_.Destroy();
    return G_SOURCE_REMOVE;
  }
  // A reference, not ownership: the window must outlive the Watchdog, because Fire calls Destroy
  // through this reference.
  window::Window& window_;
  guint source_ = 0;
  bool fired_ = false;
};

// The text the page at / shows, which the copy tests expect to find on the clipboard.
constexpr char kWords[] = "Calm words for the clipboard";

// /form sets the page title to 'value:' plus the field's contents on each input event, so tests
// can read the field through the title. /colour fills the whole view with one colour for the
// screen checks.
std::map<std::string, std::string> Pages() {
  return {
      {"/",
       std::string("<!doctype html><html><head><title>words</title></head><body><p id=\"words\">") +
           kWords + "</p></body></html>"},
      {"/form",
       "<!doctype html><html><head><title>form</title></head><body><input id=\"field\" value=\"\">"
       "<script>document.getElementById('field').addEventListener('input',"
       " e => { document.title = 'value:' + e.target.value; });</script></body></html>"},
      {"/colour",
       "<!doctype html><html><head><title>colour</title></head>"
       "<body style=\"margin:0;height:100vh;background:#ff0000\"></body></html>"},
  };
}

// Each test gets its own PageServer, started when the fixture is built. SetUp fails the test early
// if the server could not listen.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    // The version passed here is the one AboutNamesTheProductAndVersion expects in the About
    // dialog; it is set before any window is created.
    window::SetupMenu("1.2.3", "0123456789abcdef0123456789abcdef01234567");
  }

  // A window as start-up makes it, navigated to path.
  std::unique_ptr<window::Window> Open(const std::string& path, bool debug = true) {
    // Create answers null when no window can be made; the probe prints this case as window=0.
    auto w = window::Window::Create(debug);
    if (w == nullptr) return nullptr;
    w->SetTitle("Sorvane");
    w->SetSize(1024, 900);
    // Returns before the page has loaded; the load completes only while the main loop is iterated.
    w->Navigate(server_.Url(path));
    return w;
  }

  // Open, then wait for the page outside Run; false if it did not load.
  std::unique_ptr<window::Window> OpenLoaded(const std::string& path, bool debug = true) {
    auto w = Open(path, debug);
    if (w == nullptr) return nullptr;
    std::optional<std::string> error;
    // The handler's second argument is empty on success, so any call, successful or failed, ends
    // the wait.
    w->SetLoadHandler([&](const std::string&, const std::string& e) { error = e; });
    if (!PumpUntil([&] { return error.has_value(); })) {
      ADD_FAILURE() << "page never finished loading";
      return nullptr;
    }
    // The handler captures the local error by reference, so it is cleared before this function
    // returns.
    w->SetLoadHandler(nullptr);
    // A load error is recorded as a failure, but the window is still returned to the test.
    EXPECT_EQ(*error, "");
    return w;
  }

  static std::string Eval(window::Window& w, const std::string& script) {
    std::optional<std::pair<bool, std::string>> result;
    w.EvaluateScript(script, [&](bool ok, const std::string& v) { result.emplace(ok, v); });
    // A script that never answers reads as '<no answer>', which fails any equality check. A script
    // that fails is reported through the EXPECT, but its text is still returned.
    if (!PumpUntil([&] { return result.has_value(); })) return "<no answer>";
    EXPECT_TRUE(result->first) << result->second;
    return result->second;
  }

  static std::string PageTitle(window::Window& w) {
    // The title the page set. Window::Title differs: PageTest shows it keeps the title SetTitle
    // gave.
    const gchar* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(w.NativeWebView()));
    return t != nullptr ? t : "";
  }

  // Built from Pages() as a member initializer, before SetUp runs.
  PageServer server_{Pages()};
};

// ---------------------------------------------------------------- display

struct ProbeCase {
  const char* name;
  std::optional<std::string> display;  // nullopt: DISPLAY unset
  // The probe's whole standard output, with an exit status note appended when the probe failed.
  const char* expected;
};

// Gives gtest the case's name to print instead of a dump of its bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

std::string RunProbe(const std::optional<std::string>& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Both display variables are dropped, so only the DISPLAY added below, if any, reaches the
    // probe.
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    env.push_back(entry);
  }
  if (display) env.push_back("DISPLAY=" + *display);
  std::vector<char*> envp;
  // Pointers into env's strings, which stay alive until posix_spawn has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, and the child's copy of the read end
  // is closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string path = WINDOW_PROBE_PATH;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end at once; otherwise the read loop below would never see end of
  // file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return "spawn failed";
  }
  std::string text;
  char buf[256];
  ssize_t n = 0;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A crash or a non-zero exit appends the raw wait status, so the comparison fails with that
  // status shown.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    text += " (exit status " + std::to_string(status) + ")";
  return text;
}

class DisplayTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(DisplayTest, WindowExistsOnlyWithADisplay) {
  ProbeCase c = GetParam();
  std::optional<std::string> display = c.display;
  // The case named 'ours' is resolved at run time to the display DisplayEnvironment started.
  if (display && *display == "ours") display = quendra::testing::DisplayEnvironment::Display();
  EXPECT_EQ(RunProbe(display), c.expected);
}

// Three cases: no DISPLAY, a display that cannot be opened, and the test's own display. Each case
// expects the probe's exact output.
INSTANTIATE_TEST_SUITE_P(
    Display, DisplayTest,
    ::testing::Values(ProbeCase{"NoDisplay", std::nullopt, "available=0 window=0\n"},
                      ProbeCase{"DeadDisplay", std::string(":4093"), "available=0 window=0\n"},
                      ProbeCase{"LiveDisplay", std::string("ours"), "available=1 window=1\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- page

class PageTest : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PageTest, ShowsTheLocalPage) {
  const bool debug = GetParam();
  auto w = OpenLoaded("/", debug);
  ASSERT_NE(w, nullptr);

  EXPECT_EQ(w->Uri(), server_.Url("/"));
  EXPECT_EQ(w->Title(), "Sorvane");
  EXPECT_EQ(Eval(*w, "document.getElementById('words').textContent"), kWords);
  // The first request the server saw was for the page itself.
  EXPECT_EQ(server_.RequestedPaths().front(), "/");

  auto* native = GTK_WINDOW(w->NativeWindow());
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(native)));
  EXPECT_TRUE(gtk_window_get_resizable(native));
  // The size is applied asynchronously, so it is polled instead of read once.
  EXPECT_TRUE(PumpUntil([&] {
    int width = 0, height = 0;
    gtk_window_get_size(native, &width, &height);
    return width == 1024 && height == 900;
  }));

  auto* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(w->NativeWebView()));
  // Developer extras follow the debug flag passed to Create, in both instances.
  EXPECT_EQ(webkit_settings_get_enable_developer_extras(settings) == TRUE, debug);
  // The web process sandbox is on in both Debug and Release.
  EXPECT_TRUE(webkit_web_context_get_sandbox_enabled(webkit_web_context_get_default()));
}

INSTANTIATE_TEST_SUITE_P(Window, PageTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Debug" : "Release"; });

// The web view keeps its caches and site data in the XDG folders, which in
// a test run are the test's own: nothing lands in the home of whoever runs
// the tests.
TEST_F(WindowTest, WebDataStaysInTheTestsOwnFolders) {
  const char* cache_home = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  ASSERT_NE(cache_home, nullptr);
  ASSERT_NE(home, nullptr);
  // XDG_CACHE_HOME and HOME are expected to be siblings under one test folder; the first check
  // confirms the test run arranged them that way.
  const std::filesystem::path root = std::filesystem::path(home).parent_path();
  EXPECT_EQ(std::filesystem::path(cache_home).parent_path(), root);
  auto w = OpenLoaded("/");
  ASSERT_NE(w, nullptr);
  const std::filesystem::path cache =
      std::filesystem::path(cache_home) / g_get_prgname() / "WebKitCache";
  EXPECT_TRUE(PumpUntil([&] { return std::filesystem::is_directory(cache); })) << cache;
}

TEST_F(WindowTest, ReportsAPageThatFailsToLoad) {
  // Created without Open, so nothing starts loading before the handler is set.
  auto w = window::Window::Create(true);
  ASSERT_NE(w, nullptr);
  std::optional<std::string> error;
  w->SetLoadHandler([&](const std::string&, const std::string& e) { error = e; });
  // A port nobody listens on: the server's own port after it is gone.
  std::string url;
  {
    PageServer gone({});
    // The URL is taken while the server is alive; once the scope ends, its port has nothing behind
    // it.
    url = gone.Url("/");
  }
  w->Navigate(url);
  ASSERT_TRUE(PumpUntil([&] { return error.has_value(); }));
  // Any non-empty error text passes, because the wording comes from WebKit.
  EXPECT_NE(*error, "");
}

// ---------------------------------------------------------------- rendering

// The colour the X server shows at the middle of the web view, as 0xRRGGBB.
guint32 ScreenColourAtViewMiddle(window::Window& w) {
  GtkWidget* view = GTK_WIDGET(w.NativeWebView());
  GtkWidget* top = GTK_WIDGET(w.NativeWindow());
  int x = 0, y = 0, origin_x = 0, origin_y = 0;
  // The view's middle in the top-level window's coordinates, then shifted by that window's screen
  // origin. Example: a 1024x870 view at y = 30 in a top-level at screen (0, 0) gives (512, 465).
  gtk_widget_translate_coordinates(view, top, gtk_widget_get_allocated_width(view) / 2,
                                   gtk_widget_get_allocated_height(view) / 2, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
  // A 1x1 copy of the root window reads what the X server holds at that point.
  GdkPixbuf* pixel =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), origin_x + x, origin_y + y, 1, 1);
  // 0xffffffff has bits above 0xRRGGBB, so a failed read matches no colour.
  if (pixel == nullptr) return 0xffffffff;
  const guchar* p = gdk_pixbuf_get_pixels(pixel);
  // The pixbuf's bytes are R, G and B in that order.
  guint32 rgb = (guint32{p[0]} << 16) | (guint32{p[1]} << 8) | p[2];
  g_object_unref(pixel);
  return rgb;
}

// Waits until the screen shows `rgb` there; the screen is read every 50 ms.
bool ScreenShows(window::Window& w, guint32 rgb, guint32* last) {
  // Each try stores the colour in *last, so on failure the message shows the colour read last.
  return quendra::testing::WaitFor([&] { return (*last = ScreenColourAtViewMiddle(w)) == rgb; },
                                   50);
}

struct RenderingCase {
  const char* name;
  const char* override_value;
  // override_value goes into the acceleration variable; policy is what the web view's settings
  // must then report.
  WebKitHardwareAccelerationPolicy policy;
};

void PrintTo(const RenderingCase& c, std::ostream* os) { *os << c.name; }

class RenderingTest : public WindowTest, public ::testing::WithParamInterface<RenderingCase> {
 protected:
  // The variable belongs to the whole process, so it is reset to auto for the tests that follow.
  void TearDown() override { setenv(window::kAccelerationVariable, "auto", 1); }
};

// Both paths put the page on the screen and follow its changes; left to the
// machine, a display without a GPU (Xvfb has none) is painted on the CPU.
TEST_P(RenderingTest, PageReachesTheScreenAndFollowsItsChanges) {
  const RenderingCase& c = GetParam();
  // Set before the window is made, as start-up does.
  setenv(window::kAccelerationVariable, c.override_value, 1);
  auto w = OpenLoaded("/colour");
  ASSERT_NE(w, nullptr);
  auto* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(w->NativeWebView()));
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), c.policy);

  guint32 seen = 0;
  EXPECT_TRUE(ScreenShows(*w, 0xff0000, &seen)) << std::hex << "screen shows " << seen;
  // The trailing true gives the script a plain value to return.
  Eval(*w, "document.body.style.background = '#0000ff'; true");
  EXPECT_TRUE(ScreenShows(*w, 0x0000ff, &seen)) << std::hex << "screen shows " << seen;
}

// On this display Auto expects the same policy as ForcedOff.
INSTANTIATE_TEST_SUITE_P(
    Window, RenderingTest,
    ::testing::Values(RenderingCase{"Auto", "auto", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
                      RenderingCase{"ForcedOn", "on", WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS},
                      RenderingCase{"ForcedOff", "off", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER}),
    [](const auto& p) { return std::string(p.param.name); });

// What "auto" looks at when there is a GPU device: a context on the display,
// whose renderer Xvfb can only give in software.
TEST_F(WindowTest, DisplayGlRendererOfXvfbIsSoftware) {
  // DisplayGlRenderer answers nullopt when no context can be made; here that fails the test rather
  // than skipping it.
  auto renderer = window::DisplayGlRenderer();
  ASSERT_TRUE(renderer.has_value()) << "no OpenGL context on Xvfb";
  EXPECT_TRUE(window::IsSoftwareRenderer(*renderer)) << *renderer;
}

// ---------------------------------------------------------------- run / terminate

TEST_F(WindowTest, TerminateFromAnotherThreadEndsRun) {
  auto w = Open("/");
  ASSERT_NE(w, nullptr);
  std::promise<void> running;
  bool signalled = false;
  // The load finishes inside Run, so the other thread terminates a running loop.
  w->SetLoadHandler([&](const std::string&, const std::string&) {
    if (!signalled) {
      signalled = true;
      running.set_value();
    }
  });
  // The future is taken from the promise before the thread starts and moved into the lambda.
  std::thread terminator([&, ready = running.get_future()] {
    ready.wait();
    w->Terminate();
  });
  {
    Watchdog watchdog(*w);
    w->Run();
    // The watchdog's scope ends here, so its timer is removed before the second Run.
    EXPECT_FALSE(watchdog.fired()) << "Run did not return after Terminate";
  }
  terminator.join();
  EXPECT_TRUE(signalled);
  EXPECT_NE(w->NativeWindow(), nullptr) << "Terminate ends the loop, not the window";

  // Ending is sticky, and Terminate stays harmless after Run and after Destroy.
  w->Terminate();
  std::thread([&] { w->Terminate(); }).join();
  {
    Watchdog watchdog(*w);
    w->Run();
    EXPECT_FALSE(watchdog.fired());
  }
  w->Destroy();
  std::thread([&] { w->Terminate(); }).join();
  // After Destroy, Terminate and Run still return, and the window and URI read as empty.
  w->Run();
  EXPECT_EQ(w->NativeWindow(), nullptr);
  EXPECT_EQ(w->Uri(), "");
}

class TerminateBeforeRunTest : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TerminateBeforeRunTest, RunReturnsAtOnce) {
  const bool from_other_thread = GetParam();
  auto w = Open("/");
  ASSERT_NE(w, nullptr);
  // In both cases Terminate comes before Run starts, so Run must find the request already made.
  if (from_other_thread) {
    std::thread([&] { w->Terminate(); }).join();
  } else {
    w->Terminate();
  }
  Watchdog watchdog(*w);
  w->Run();
  EXPECT_FALSE(watchdog.fired()) << "Run did not return";
  // Terminate ends only the loop; the native window remains.
  EXPECT_NE(w->NativeWindow(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Window, TerminateBeforeRunTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "OtherThread" : "MainThread"; });

TEST_F(WindowTest, ClosingTheWindowEndsRun) {
  auto w = Open("/");
  ASSERT_NE(w, nullptr);
  // The window is closed from inside the load handler, which runs while Run is iterating.
  w->SetLoadHandler([&](const std::string&, const std::string&) {
    gtk_window_close(GTK_WINDOW(w->NativeWindow()));
  });
  Watchdog watchdog(*w);
  w->Run();
  EXPECT_FALSE(watchdog.fired()) << "Run did not return after the window closed";
  // Unlike Terminate, closing the window destroys the native window.
  EXPECT_EQ(w->NativeWindow(), nullptr);
}

// ---------------------------------------------------------------- menu

struct Entry {
  std::string menu;
  std::string title;  // "-" for a separator
  guint key = 0;
  // key and mods stay zero for items without an accelerator and for separators.
  GdkModifierType mods = static_cast<GdkModifierType>(0);
  // Defaulted equality lets a whole menu listing be compared in a single EXPECT_EQ.
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.menu << "/" << e.title << " key=" << e.key << " mods=" << e.mods;
}

GtkWidget* FindMenuBar(window::Window& w) {
  // The window's one child is a box that holds the bar and the web view.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(w.NativeWindow()));
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  GtkWidget* bar = nullptr;
  // The bar must come before the web view, i.e. above it.
  if (children != nullptr && GTK_IS_MENU_BAR(children->data)) bar = GTK_WIDGET(children->data);
  g_list_free(children);
  return bar;
}

// Matches the accel group entry whose closure is the item's own.
gboolean SameClosure(GtkAccelKey*, GClosure* closure, gpointer data) {
  return closure == static_cast<GClosure*>(data);
}

std::pair<guint, GdkModifierType> Accelerator(GtkWidget* item) {
  std::pair<guint, GdkModifierType> found{0, static_cast<GdkModifierType>(0)};
  GList* closures = gtk_widget_list_accel_closures(item);
  // When an item has several closures, the last one found in a group decides the answer.
  for (GList* l = closures; l != nullptr; l = l->next) {
    auto* closure = static_cast<GClosure*>(l->data);
    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
    GtkAccelKey* key =
        group != nullptr ? gtk_accel_group_find(group, SameClosure, closure) : nullptr;
    if (key != nullptr) found = {key->accel_key, key->accel_mods};
  }
  g_list_free(closures);
  return found;
}

std::vector<std::pair<std::string, GtkWidget*>> Items(GtkWidget* shell) {
  std::vector<std::pair<std::string, GtkWidget*>> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    const gchar* label =
        GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    items.emplace_back(label != nullptr ? label : "", item);
  }
  g_list_free(children);
  return items;
}

std::vector<Entry> ReadMenus(GtkWidget* bar) {
  std::vector<Entry> entries;
  for (auto& [menu, top] : Items(bar)) {
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top));
    if (submenu == nullptr) {
      // A top item without a submenu is still listed, so a changed bar fails the comparison
      // instead of being skipped.
      entries.push_back({menu, "<no submenu>"});
      continue;
    }
    for (auto& [title, item] : Items(submenu)) {
      auto [key, mods] = Accelerator(item);
      entries.push_back({menu, title, key, mods});
    }
  }
  return entries;
}

GtkWidget* FindItem(window::Window& w, const std::string& menu, const std::string& title) {
  GtkWidget* bar = FindMenuBar(w);
  if (bar == nullptr) return nullptr;
  for (auto& [name, top] : Items(bar)) {
    if (name != menu) continue;
    for (auto& [label, item] : Items(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)))) {
      // The first match wins, so of two items with the same title the earlier one is returned.
      if (label == title) return item;
    }
  }
  return nullptr;
}

TEST_F(WindowTest, MenuBarHoldsTheItemsInOrder) {
  auto w = Open("/");
  ASSERT_NE(w, nullptr);
  GtkWidget* bar = FindMenuBar(*w);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(bar));

  const auto ctrl = GDK_CONTROL_MASK;
  const auto ctrl_alt = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_MOD1_MASK);
  // Compared as an ordered list with separators included, so a moved item fails the test just as a
  // missing one does.
  const std::vector<Entry> expected = {
      {"Sorvane", "About Sorvane"},
      {"Sorvane", "-"},
      {"Sorvane", "Hide Sorvane", GDK_KEY_h, ctrl},
      {"Sorvane", "Hide Others", GDK_KEY_h, ctrl_alt},
      {"Sorvane", "Show All"},
      {"Sorvane", "-"},
      {"Sorvane", "Quit Sorvane", GDK_KEY_q, ctrl},
      {"Edit", "Cut", GDK_KEY_x, ctrl},
      {"Edit", "Copy", GDK_KEY_c, ctrl},
      {"Edit", "Paste", GDK_KEY_v, ctrl},
      {"Edit", "Select All", GDK_KEY_a, ctrl},
      {"Window", "Minimize", GDK_KEY_m, ctrl},
      {"Window", "Zoom"},
      {"Window", "-"},
      {"Window", "Bring All to Front"},
  };
  EXPECT_EQ(ReadMenus(bar), expected);
}

// How the user reaches Quit: its shortcut typed into the page, or the item.
class QuitTest : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitTest, QuitEndsRunAndKeepsTheWindow) {
  const bool by_key = GetParam();
  auto w = Open("/");
  ASSERT_NE(w, nullptr);
  GtkWidget* quit = FindItem(*w, "Sorvane", "Quit Sorvane");
  ASSERT_NE(quit, nullptr);
  w->SetLoadHandler([&](const std::string&, const std::string&) {
    if (by_key) {
      // The key is sent to the web view, so Ctrl+Q has to reach the menu accelerators while the
      // page has focus.
      gtk_test_widget_send_key(GTK_WIDGET(w->NativeWebView()), GDK_KEY_q, GDK_CONTROL_MASK);
    } else {
      // The item was looked up before Run, because this handler runs inside Run.
      gtk_menu_item_activate(GTK_MENU_ITEM(quit));
    }
  });
  Watchdog watchdog(*w);
  w->Run();
  EXPECT_FALSE(watchdog.fired()) << "Run did not return after Quit";
  // Quit ends the loop the way Terminate does and leaves the window in place.
  EXPECT_NE(w->NativeWindow(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Window, QuitTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "CtrlQ" : "MenuItem"; });

std::vector<GtkWidget*> AboutDialogs() {
  std::vector<GtkWidget*> dialogs;
  // Lists every top-level window of the process, so a dialog left over from another test would
  // also be counted.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (GTK_IS_ABOUT_DIALOG(l->data)) dialogs.push_back(GTK_WIDGET(l->data));
  }
  // Frees the list only, not the windows it names.
  g_list_free(toplevels);
  return dialogs;
}

TEST_F(WindowTest, AboutNamesTheProductAndVersion) {
  auto w = Open("/");
  ASSERT_NE(w, nullptr);
  GtkWidget* about = FindItem(*w, "Sorvane", "About Sorvane");
  ASSERT_NE(about, nullptr);

  gtk_menu_item_activate(GTK_MENU_ITEM(about));
  gtk_menu_item_activate(GTK_MENU_ITEM(about));  // a second choice shows the same dialog
  auto dialogs = AboutDialogs();
  // One dialog after two choices: the second choice reuses the first dialog.
  ASSERT_EQ(dialogs.size(), 1u);
  auto* dialog = GTK_ABOUT_DIALOG(dialogs[0]);
  EXPECT_STREQ(gtk_about_dialog_get_program_name(dialog), "Sorvane");
  EXPECT_STREQ(gtk_about_dialog_get_version(dialog), "1.2.3");
  EXPECT_TRUE(gtk_widget_get_visible(dialogs[0]));
  // The dialog is transient for the main window, so it is tied to that window.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(w->NativeWindow()));

  // Destroying the main window takes the dialog with it.
  w->Destroy();
  EXPECT_TRUE(AboutDialogs().empty());
}

// ---------------------------------------------------------------- edit

// The text on the clipboard once it changes to want; WebKit hands the copy
// to the clipboard asynchronously, so every owner change is looked at.
bool WaitForClipboard(GtkClipboard* clipboard, gulong* changes, const std::string& want,
                      std::string* last) {
  gulong seen = 0;
  return PumpUntil([&] {
    // The clipboard is read only after a new owner change, and each change is read once. seen
    // starts at 0, so a change made before the call is read at once.
    if (*changes == seen) return false;
    seen = *changes;
    // Runs a nested loop until the clipboard owner answers; null means the clipboard holds no
    // text.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    *last = text != nullptr ? text : "";
    g_free(text);
    return *last == want;
  });
}

// Owner-change handler that counts changes into the gulong passed as user data.
void CountChange(GtkClipboard*, GdkEvent*, gpointer data) { ++*static_cast<gulong*>(data); }

class EditTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    clipboard_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Connected in SetUp, before any copy, so no change is missed. It is disconnected in TearDown
    // because the clipboard outlives changes_.
    handler_ = g_signal_connect(clipboard_, "owner-change", G_CALLBACK(CountChange), &changes_);
  }
  void TearDown() override { g_signal_handler_disconnect(clipboard_, handler_); }

  GtkClipboard* clipboard_ = nullptr;
  gulong handler_ = 0;
  gulong changes_ = 0;
};

// The user's two ways: the shortcuts typed into the page, or the items.
class CopyTest : public EditTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CopyTest, SelectAllAndCopyPutThePageTextOnTheClipboard) {
  const bool by_key = GetParam();
  auto w = OpenLoaded("/");
  ASSERT_NE(w, nullptr);
  if (by_key) {
    GtkWidget* view = GTK_WIDGET(w->NativeWebView());
    // gtk_test_widget_send_key answers whether the key events were handled.
    ASSERT_TRUE(gtk_test_widget_send_key(view, GDK_KEY_a, GDK_CONTROL_MASK));
    ASSERT_TRUE(gtk_test_widget_send_key(view, GDK_KEY_c, GDK_CONTROL_MASK));
  } else {
    GtkWidget* select_all = FindItem(*w, "Edit", "Select All");
    GtkWidget* copy = FindItem(*w, "Edit", "Copy");
    ASSERT_TRUE(select_all != nullptr && copy != nullptr);
    // Select All, then Copy, in the same order the shortcuts use.
    gtk_menu_item_activate(GTK_MENU_ITEM(select_all));
    gtk_menu_item_activate(GTK_MENU_ITEM(copy));
  }
  std::string text;
  EXPECT_TRUE(WaitForClipboard(clipboard_, &changes_, kWords, &text)) << "clipboard: " << text;
}

INSTANTIATE_TEST_SUITE_P(Window, CopyTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Shortcuts" : "MenuItems"; });

TEST_F(EditTest, CutAndPasteItemsEditTheFocusedField) {
  auto w = OpenLoaded("/form");
  ASSERT_NE(w, nullptr);
  GtkWidget* cut = FindItem(*w, "Edit", "Cut");
  GtkWidget* paste = FindItem(*w, "Edit", "Paste");
  GtkWidget* select_all = FindItem(*w, "Edit", "Select All");
  ASSERT_TRUE(cut != nullptr && paste != nullptr && select_all != nullptr);

  // The Edit items act on the focused field. The value is set by script, which fires no input
  // event, so the title is unchanged until the cut.
  Eval(*w, "const f = document.getElementById('field'); f.value = 'cut me'; f.focus(); true");
  gtk_menu_item_activate(GTK_MENU_ITEM(select_all));
  gtk_menu_item_activate(GTK_MENU_ITEM(cut));
  std::string text;
  EXPECT_TRUE(WaitForClipboard(clipboard_, &changes_, "cut me", &text)) << "clipboard: " << text;
  // Cut empties the field and fires an input event, so the title becomes 'value:' with nothing
  // after it.
  EXPECT_TRUE(PumpUntil([&] { return PageTitle(*w) == "value:"; })) << PageTitle(*w);

  // The test puts known text on the clipboard itself, so the paste can be checked exactly.
  gtk_clipboard_set_text(clipboard_, "pasted words", -1);
  gtk_menu_item_activate(GTK_MENU_ITEM(paste));
  EXPECT_TRUE(PumpUntil([&] { return PageTitle(*w) == "value:pasted words"; })) << PageTitle(*w);
  // The field's value confirms the paste independently of the title.
  EXPECT_EQ(Eval(*w, "document.getElementById('field').value"), "pasted words");
}

}  // namespace
