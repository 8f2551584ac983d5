#include "platform/window/window.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/log.h"
#include "platform/window/display_loss.h"
#include "platform/window/rendering.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quendra::platform::window {
namespace {

// WebKitGTK leaves a few small objects of every web view it constructs in a
// reference cycle that is never broken (192 bytes a view, with or without a
// page). Under LeakSanitizer that construction alone is exempt, so leaks of
// ours still show.
struct LibraryLeakExempt {
#if defined(__SANITIZE_ADDRESS__)
  LibraryLeakExempt() { __lsan_disable(); }
  ~LibraryLeakExempt() { __lsan_enable(); }
#endif
};

// What SetupMenu recorded; windows created later build their menu bar from it.
struct MenuRecord {
  std::string version;
  std::string commit;
};
std::mutex g_menu_mu;
std::optional<MenuRecord> g_menu;

enum class Action {
  kSeparator,
  kAbout,
  kHide,
  kHideOthers,
  kShowAll,
  kQuit,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
  kMinimize,
  kZoom,
  kBringAllToFront,
};

struct ItemSpec {
  const char* title;
  Action action;
  guint key;  // 0: no accelerator
  GdkModifierType mods;
};

constexpr auto kNone = static_cast<GdkModifierType>(0);
constexpr auto kCtrl = GDK_CONTROL_MASK;
constexpr auto kCtrlAlt = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_MOD1_MASK);
constexpr ItemSpec kSeparator{nullptr, Action::kSeparator, 0, kNone};

// The desktop's Command key is Control here; Option is Alt.
constexpr ItemSpec kAppItems[] = {
    {"About Sorvane", Action::kAbout, 0, kNone},
    kSeparator,
    {"Hide Sorvane", Action::kHide, GDK_KEY_h, kCtrl},
    {"Hide Others", Action::kHideOthers, GDK_KEY_h, kCtrlAlt},
    {"Show All", Action::kShowAll, 0, kNone},
    kSeparator,
    {"Quit Sorvane", Action::kQuit, GDK_KEY_q, kCtrl},
};
constexpr ItemSpec kEditItems[] = {
    {"Cut", Action::kCut, GDK_KEY_x, kCtrl},
    {"Copy", Action::kCopy, GDK_KEY_c, kCtrl},
    {"Paste", Action::kPaste, GDK_KEY_v, kCtrl},
    {"Select All", Action::kSelectAll, GDK_KEY_a, kCtrl},
};
constexpr ItemSpec kWindowItems[] = {
    {"Minimize", Action::kMinimize, GDK_KEY_m, kCtrl},
    {"Zoom", Action::kZoom, 0, kNone},
    kSeparator,
    {"Bring All to Front", Action::kBringAllToFront, 0, kNone},
};

struct MenuSpec {
  const char* title;
  std::span<const ItemSpec> items;
};
constexpr MenuSpec kMenus[] = {
    {"Sorvane", kAppItems},
    {"Edit", kEditItems},
    {"Window", kWindowItems},
};

}  // namespace

// Outlives the Window: an idle queued by Terminate from another thread may
// run after the Window is gone, so it holds only this.
struct EndState {
  std::atomic<bool> ended{false};
  GMainLoop* loop = nullptr;  // main thread only; set while Run is inside the loop
};

struct Window::Impl {
  std::shared_ptr<EndState> end = std::make_shared<EndState>();
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  GtkWidget* about = nullptr;
  GtkAccelGroup* accels = nullptr;
  // The window shows the pages' background until the web view paints; the
  // menu bar, which lets the window's background through, keeps the
  // theme's.
  GtkCssProvider* css = nullptr;
  std::string version;
  bool maximized = false;
  std::string load_error;
  LoadHandler on_load;

  // Main thread: marks the end and leaves the loop if Run is in it.
  void End() {
    end->ended.store(true);
    if (end->loop != nullptr) g_main_loop_quit(end->loop);
  }

  // Only the widgets given: dialogs and menus keep the theme.
  void Style(GtkWidget* widget) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  void Perform(Action action);
  void ShowAbout();
  void BuildMenuBar(GtkWidget* box, const MenuRecord& record);
};

namespace {

struct ItemBinding {
  Window::Impl* impl;
  Action action;
};

void OnItemActivate(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<ItemBinding*>(data);
  binding->impl->Perform(binding->action);
}

void FreeBinding(gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }

gboolean QuitIdle(gpointer data) {
  auto& end = **static_cast<std::shared_ptr<EndState>*>(data);
  if (end.loop != nullptr) g_main_loop_quit(end.loop);
  return G_SOURCE_REMOVE;
}

void FreeEndRef(gpointer data) { delete static_cast<std::shared_ptr<EndState>*>(data); }

struct MainTask {
  std::shared_ptr<EndState> end;
  std::function<void()> fn;
};

gboolean RunMainTask(gpointer data) {
  auto* task = static_cast<MainTask*>(data);
  if (!task->end->ended.load()) task->fn();
  return G_SOURCE_REMOVE;
}

void FreeMainTask(gpointer data) { delete static_cast<MainTask*>(data); }

void OnWindowDestroyed(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  impl->about = nullptr;
  impl->End();
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->load_error = error != nullptr ? error->message : "load failed";
  base::Log("[window] loading {} failed: {}", uri != nullptr ? uri : "", impl->load_error);
  return FALSE;  // let WebKit show its error page
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    impl->load_error.clear();
  } else if (event == WEBKIT_LOAD_FINISHED && impl->on_load) {
    const gchar* uri = webkit_web_view_get_uri(view);
    // Copy first: the handler may replace itself.
    auto handler = impl->on_load;
    handler(uri != nullptr ? uri : "", impl->load_error);
  }
}

void OnWebProcessEnded(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                       gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  const char* why = "web process ended";
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: why = "web process crashed"; break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      why = "web process exceeded its memory limit";
      break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: why = "web process terminated"; break;
  }
  base::Log("[window] {}", why);
  if (impl->on_load) {
    const gchar* uri = webkit_web_view_get_uri(view);
    auto handler = impl->on_load;
    handler(uri != nullptr ? uri : "", why);
  }
}

struct ScriptCall {
  Window::ScriptHandler handler;
};

void OnScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::string message = error != nullptr ? error->message : "script failed";
    if (error != nullptr) g_error_free(error);
    if (call->handler) call->handler(false, message);
    return;
  }
  std::string text;
  if (jsc_value_is_array(value) || (jsc_value_is_object(value) && !jsc_value_is_function(value))) {
    gchar* json = jsc_value_to_json(value, 0);
    text = json != nullptr ? json : "";
    g_free(json);
  } else {
    gchar* str = jsc_value_to_string(value);
    text = str != nullptr ? str : "";
    g_free(str);
  }
  g_object_unref(value);
  if (call->handler) call->handler(true, text);
}

}  // namespace

void Window::Impl::BuildMenuBar(GtkWidget* box, const MenuRecord& record) {
  version = record.version;
  accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accels);
  GtkWidget* bar = gtk_menu_bar_new();
  Style(bar);
  for (const MenuSpec& menu_spec : kMenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(menu_spec.title);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accels);
    for (const ItemSpec& spec : menu_spec.items) {
      GtkWidget* item = nullptr;
      if (spec.action == Action::kSeparator) {
        item = gtk_separator_menu_item_new();
      } else {
        item = gtk_menu_item_new_with_label(spec.title);
        g_signal_connect_data(item, "activate", G_CALLBACK(OnItemActivate),
                              new ItemBinding{this, spec.action}, FreeBinding,
                              static_cast<GConnectFlags>(0));
        if (spec.key != 0) {
          gtk_widget_add_accelerator(item, "activate", accels, spec.key, spec.mods,
                                     GTK_ACCEL_VISIBLE);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
}

void Window::Impl::Perform(Action action) {
  if (window == nullptr) return;
  GtkWindow* win = GTK_WINDOW(window);
  auto edit = [this](const char* command) {
    if (view != nullptr) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
  };
  switch (action) {
    case Action::kSeparator: break;
    case Action::kAbout: ShowAbout(); break;
    case Action::kHide:
    case Action::kMinimize: gtk_window_iconify(win); break;
    // The process has one window and never touches other programs' windows.
    case Action::kHideOthers: break;
    case Action::kShowAll:
      gtk_window_deiconify(win);
      gtk_window_present(win);
      break;
    case Action::kQuit: End(); break;
    case Action::kCut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case Action::kCopy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case Action::kPaste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case Action::kSelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case Action::kZoom:
      if (maximized) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
      break;
    case Action::kBringAllToFront: gtk_window_present(win); break;
  }
}

void Window::Impl::ShowAbout() {
  if (about != nullptr) {
    gtk_window_present(GTK_WINDOW(about));
    return;
  }
  about = gtk_about_dialog_new();
  GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
  gtk_about_dialog_set_program_name(dialog, "Sorvane");
  gtk_about_dialog_set_version(dialog, version.c_str());
  // No artwork is installed for GTK to find; an empty name shows no logo
  // rather than the "missing image" placeholder.
  gtk_about_dialog_set_logo_icon_name(dialog, "");
  gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(window));
  gtk_window_set_destroy_with_parent(GTK_WINDOW(about), TRUE);
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  g_signal_connect(about, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Window::Impl*>(data)->about = nullptr;
                   }),
                   this);
  gtk_widget_show(about);
}

bool Available() {
  static const bool available = [] {
    // GTK would set the locale here, while other threads (a capture's
    // sound-server client reads the locale's name) may already run:
    // setlocale is not safe then. The program sets it once before it starts
    // any thread.
    gtk_disable_setlocale();
    if (gtk_init_check(nullptr, nullptr) != TRUE) return false;
    WatchDisplayLoss();
    // The pages are dark; a light menu bar and dialogs would glare beside them.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    return true;
  }();
  return available;
}

void SetupMenu(std::string version, std::string commit) {
  std::lock_guard lock(g_menu_mu);
  g_menu = MenuRecord{std::move(version), std::move(commit)};
}

std::unique_ptr<Window> Window::Create(bool debug) {
  if (!Available()) return nullptr;

  // Must precede the first web view: the context starts its web processes
  // with the setting it has then.
  static std::once_flag sandbox_once;
  std::call_once(sandbox_once, [] {
    webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  });

  auto impl = std::make_unique<Impl>();
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->css = gtk_css_provider_new();
  const std::string css = std::string("window { background-color: ") + kPageBackground +
                          "; } menubar { background-color: @theme_bg_color; }";
  gtk_css_provider_load_from_data(impl->css, css.c_str(), -1, nullptr);
  impl->Style(impl->window);
  gtk_window_set_resizable(GTK_WINDOW(impl->window), TRUE);
  g_signal_connect(impl->window, "destroy", G_CALLBACK(OnWindowDestroyed), impl.get());
  g_signal_connect(impl->window, "window-state-event", G_CALLBACK(OnWindowState), impl.get());

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(impl->window), box);
  std::optional<MenuRecord> menu;
  {
    std::lock_guard lock(g_menu_mu);
    menu = g_menu;
  }
  if (menu) impl->BuildMenuBar(box, *menu);

  {
    [[maybe_unused]] LibraryLeakExempt exempt;
    impl->view = webkit_web_view_new();
  }
  GdkRGBA background{};
  gdk_rgba_parse(&background, kPageBackground);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(impl->view), &background);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(impl->view));
  webkit_settings_set_enable_developer_extras(settings, debug ? TRUE : FALSE);
  const RenderingChoice rendering = ChooseRendering(std::getenv(kAccelerationVariable), [] {
    static const GraphicsOffer offer = ProbeGraphics();  // the machine does not change
    return offer;
  });
  webkit_settings_set_hardware_acceleration_policy(
      settings, rendering.compositing ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                      : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (!rendering.compositing) {
    // Painting on the CPU, WebKit drops every wheel and touchpad scroll of
    // the page whose root says "overscroll-behavior: none", as our pages'
    // html and body do (there only to stop a scroll bounce). A user sheet's
    // !important rule outranks the page's own, so the page scrolls; WebKit
    // bounces no page on this platform, so nothing else changes. Composited,
    // the page's rule works as written and is left alone.
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "html, body { overscroll-behavior: auto !important; }",
        WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(
        webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(impl->view)), sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  base::Log("[window] rendering: {} ({})",
            rendering.compositing ? "composited through OpenGL" : "painted on the CPU",
            base::LogText(rendering.reason));
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(OnLoadChanged), impl.get());
  g_signal_connect(impl->view, "load-failed", G_CALLBACK(OnLoadFailed), impl.get());
  g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(OnWebProcessEnded), impl.get());
  gtk_box_pack_start(GTK_BOX(box), impl->view, TRUE, TRUE, 0);

  gtk_widget_show_all(impl->window);
  gtk_widget_grab_focus(impl->view);
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() { Destroy(); }

void Window::SetTitle(const std::string& title) {
  if (impl_->window != nullptr) gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
}

void Window::SetSize(int width, int height) {
  if (impl_->window == nullptr) return;
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), width, height);
  gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

void Window::Navigate(const std::string& url) {
  if (impl_->view != nullptr) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(impl_->view), url.c_str());
}

void Window::Run() {
  EndState& end = *impl_->end;
  if (end.ended.load() || impl_->window == nullptr) return;
  // A Terminate from here on either is seen above or queues its idle on this
  // context, which quits the loop once it runs.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  end.loop = loop;
  g_main_loop_run(loop);
  end.loop = nullptr;
  g_main_loop_unref(loop);
}

void Window::Terminate() {
  EndState& end = *impl_->end;
  // The flag comes first so that a Run not yet in its loop returns at once.
  if (end.ended.exchange(true)) return;
  g_idle_add_full(G_PRIORITY_HIGH, QuitIdle, new std::shared_ptr<EndState>(impl_->end), FreeEndRef);
}

bool Window::RunOnMainThread(std::function<void()> task) {
  if (impl_->end->ended.load()) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, RunMainTask, new MainTask{impl_->end, std::move(task)},
                  FreeMainTask);
  return true;
}

void Window::Destroy() {
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);  // clears the pointers
  if (impl_->accels != nullptr) {
    g_object_unref(impl_->accels);
    impl_->accels = nullptr;
  }
  if (impl_->css != nullptr) {
    g_object_unref(impl_->css);
    impl_->css = nullptr;
  }
  impl_->on_load = nullptr;
}

void Window::SetLoadHandler(LoadHandler handler) { impl_->on_load = std::move(handler); }

void Window::EvaluateScript(const std::string& script, ScriptHandler handler) {
  if (impl_->view == nullptr) {
    if (handler) handler(false, "window destroyed");
    return;
  }
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(impl_->view), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      OnScriptDone, new ScriptCall{std::move(handler)});
}

std::string Window::Uri() const {
  if (impl_->view == nullptr) return {};
  const gchar* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(impl_->view));
  return uri != nullptr ? uri : "";
}

std::string Window::Title() const {
  if (impl_->window == nullptr) return {};
  const gchar* title = gtk_window_get_title(GTK_WINDOW(impl_->window));
  return title != nullptr ? title : "";
}

void* Window::NativeWindow() const { return impl_->window; }
void* Window::NativeWebView() const { return impl_->view; }

}  // namespace quendra::platform::window
