#pragma once
// The native window of the desktop application: a top-level window holding
// the application menu bar and one embedded web view (GTK 3 + WebKitGTK).
//
// Threading: everything here runs on the main thread (the thread that first
// called Available() or Window::Create()), except Window::Terminate and
// Window::RunOnMainThread, which may be called from any thread at any time
// while the Window object exists.

#include <functional>
#include <memory>
#include <string>

namespace quendra::platform::window {

// The colour the pages fill the window with (the stylesheet's surface-950,
// the background of their body). The window and its web view show it until
// the first page is painted, so that no frame of the toolkit's grey or of
// WebKit's white comes before the dark page.
inline constexpr char kPageBackground[] = "#0a0f1a";

// Connects to the display once per process; false when there is none (no
// DISPLAY/WAYLAND_DISPLAY, or the server refuses us). The answer is cached.
bool Available();

// What the program does when the connection to the display breaks (its X
// server ended: a log-out, a crash). The toolkit cannot go on after that, so
// `handler` ends the process and does not return; it must not touch the
// window or anything else of the toolkit. It runs once, on the thread that
// met the break (the main thread: the toolkit's own), right after the line
// "[window] display lost: ..." is logged, wherever that thread was: in Run,
// or making or destroying a window. Without a handler the toolkit's own
// handling ends the process (status 1). Set it before Available().
void SetDisplayLostHandler(std::function<void()> handler);

// Records the application menu (application, Edit and Window menus). It may
// be called before any window exists; every window created afterwards shows
// it as its menu bar. The version is shown by "About Sorvane"; the commit is
// kept but not shown. Main thread.
void SetupMenu(std::string version, std::string commit);

class Window {
 public:
  // Called on the main thread with the URI when a navigation finished; error
  // is empty on success, else why the page did not load (load failure or
  // the web process ending).
  using LoadHandler = std::function<void(const std::string& uri, const std::string& error)>;
  // Result of EvaluateScript: the value as a string (JSON for objects and
  // arrays), or an error text when the script threw or could not run.
  using ScriptHandler = std::function<void(bool ok, const std::string& value_or_error)>;

  // A shown, freely resizable window with a web view (developer tools on
  // when debug). nullptr when there is no display.
  static std::unique_ptr<Window> Create(bool debug);

  ~Window();  // Destroy() if not done yet
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void SetTitle(const std::string& title);
  void SetSize(int width, int height);  // no size hint: the user may resize freely
  void Navigate(const std::string& url);

  // Runs the event loop until Terminate, "Quit Sorvane" or the user closing
  // the window. Returns at once when one of these already happened (a
  // Terminate before Run included). Ending is sticky: later Runs return too.
  void Run();

  // Ends Run (or makes the next Run return at once). Any thread; also safe
  // before Run, after Run returned and after Destroy.
  void Terminate();

  // Queues `task` to run once on the main thread inside Run's loop. Any
  // thread. False when the window's loop has ended; a task still queued when
  // it ends is dropped without running (its captures are released then or
  // with the process).
  bool RunOnMainThread(std::function<void()> task);

  // Closes the window and frees the native resources. Idempotent.
  void Destroy();

  // For callers that need to watch the page (tests, diagnostics).
  void SetLoadHandler(LoadHandler handler);
  void EvaluateScript(const std::string& script, ScriptHandler handler);
  std::string Uri() const;    // the web view's current URI, empty when none
  std::string Title() const;  // the window title

  // The native objects (GtkWindow*, WebKitWebView*); nullptr after Destroy.
  void* NativeWindow() const;
  void* NativeWebView() const;

  struct Impl;  // public so the native callbacks can reach it

 private:
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendra::platform::window
