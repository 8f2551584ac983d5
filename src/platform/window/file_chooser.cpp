/*
 * Shows a modal GTK open-file dialog limited to audio extensions and reports the choice later, not
 * on return. The caller's callback is boxed in a heap Pending handed to the dialog's "response"
 * handler. OnResponse calls it at most once, with the local filename or "", then destroys the
 * dialog. FreePending deletes the box when GLib drops that handler.
 */
#include "platform/window/file_chooser.h"

#include <cctype>
#include <utility>

#include <gtk/gtk.h>

namespace quendra::platform::window {

namespace {

constexpr const char* kAudioExtensions[] = {"mp3",  "wav",  "m4a", "ogg",
                                            "flac", "webm", "aac", "aiff"};

// "*.[mM][pP]3": GTK's patterns match letter case exactly.
std::string AnyCasePattern(std::string_view ext) {
  std::string p = "*.";
  for (char c : ext) {
    // The cast to unsigned char keeps isalpha, tolower and toupper defined for bytes above 127.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      p += '[';
      p += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      p += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      p += ']';
    } else {
      // Digits and other non-letters are copied unchanged, so the 3 of "mp3" stays literal.
      p += c;
    }
  }
  return p;
}

struct Pending {
  std::function<void(std::string)> done;
};

void OnResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  // Exchanging with nullptr empties `done` before it runs, so a second response signal finds
  // nothing to call. The path is handed over before the dialog is destroyed.
  if (auto done = std::exchange(pending->done, nullptr)) done(std::move(path));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void FreePending(gpointer data, GClosure*) { delete static_cast<Pending*>(data); }

}  // namespace

void ShowAudioFileChooser(Window& parent, std::function<void(std::string path)> done) {
  auto* top = static_cast<GtkWindow*>(parent.NativeWindow());
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Select an audio file", top, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  // Restricts choices to local files; the accepted path comes from gtk_file_chooser_get_filename.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "Audio files");
  for (const char* ext : kAudioExtensions) {
    gtk_file_filter_add_pattern(filter, AnyCasePattern(ext).c_str());
  }
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Without a parent there is nothing to be destroyed with, so the flag is set only when one
  // exists.
  if (top != nullptr) gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // The callback state goes with the signal handler, i.e. with the dialog.
  g_signal_connect_data(dialog, "response", G_CALLBACK(OnResponse), new Pending{std::move(done)},
                        FreePending, GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace quendra::platform::window
