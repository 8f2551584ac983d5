// The audio file chooser against a real X server (a private Xvfb): shown on
// the main thread from another thread, answering the chosen path, "" on
// cancel, and letting go of its callback when the window closes under it.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk_pump.h"
#include "platform/window/file_chooser.h"
#include "platform/window/window.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace window = quendra::platform::window;
using quendra::testing::TempDir;
using quendra::testing::Xvfb;

namespace {

// Turns a hang into a failure; no test depends on how long anything takes.

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(xvfb_.Start(&error)) << error;
    setenv("DISPLAY", xvfb_.Display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    // The chooser saves its settings on close: keep them in memory, away
    // from the user's own.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(window::Available());
  }

 private:
  Xvfb xvfb_;
};

[[maybe_unused]] auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

using quendra::testing::kDeadlineSeconds;
using quendra::testing::PumpUntil;

GtkWidget* FindChooser() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_WIDGET(l->data);
    }
  }
  g_list_free(tops);
  return found;
}

bool FilterAccepts(GtkFileFilter* filter, const std::string& name) {
  GtkFileFilterInfo info{};
  info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
  const std::string path = "/tmp/" + name;
  info.filename = path.c_str();
  info.display_name = name.c_str();
  return gtk_file_filter_filter(filter, &info);
}

class FileChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win_ = window::Window::Create(false);
    ASSERT_TRUE(win_);
  }
  void TearDown() override {
    if (win_) win_->Destroy();
  }

  // Asks for the chooser from another thread, as the HTTP handlers do, and
  // waits for the dialog to show.
  GtkWidget* Show() {
    std::thread asker([this] {
      EXPECT_TRUE(win_->RunOnMainThread([this] {
        window::ShowAudioFileChooser(*win_, [this, guard = guard_](std::string path) {
          answers_++;
          answer_ = std::move(path);
        });
      }));
    });
    asker.join();
    GtkWidget* dialog = nullptr;
    EXPECT_TRUE(PumpUntil([&] { return (dialog = FindChooser()) != nullptr; }));
    return dialog;
  }

  std::unique_ptr<window::Window> win_;
  std::shared_ptr<int> guard_ = std::make_shared<int>(0);
  int answers_ = 0;
  std::optional<std::string> answer_;
};

TEST_F(FileChooserTest, AnswersTheChosenPath) {
  TempDir dir;
  const auto file = dir.Write("Recording.M4A", "audio");
  GtkWidget* dialog = Show();
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Select an audio file");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(win_->NativeWindow()));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));

  GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
  ASSERT_NE(filter, nullptr);
  for (const char* name :
       {"a.mp3", "b.WAV", "c.M4a", "d.ogg", "e.flac", "f.webm", "g.aac", "h.AIFF"}) {
    EXPECT_TRUE(FilterAccepts(filter, name)) << name;
  }
  for (const char* name : {"a.txt", "mp3", "a.mp3.zip", "a.aif"}) {
    EXPECT_FALSE(FilterAccepts(filter, name)) << name;
  }

  ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), file.c_str()));
  ASSERT_TRUE(PumpUntil([&] {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool selected = name != nullptr && file == name;
    g_free(name);
    return selected;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(answers_, 1);
  EXPECT_EQ(answer_, file.string());
  EXPECT_TRUE(PumpUntil([] { return FindChooser() == nullptr; }));
  EXPECT_EQ(guard_.use_count(), 1);  // the callback went with the dialog
}

TEST_F(FileChooserTest, CancelAnswersEmpty) {
  GtkWidget* dialog = Show();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(answers_, 1);
  EXPECT_EQ(answer_, "");
}

TEST_F(FileChooserTest, WindowClosingReleasesTheCallbackUncalled) {
  ASSERT_NE(Show(), nullptr);
  EXPECT_GT(guard_.use_count(), 1);
  win_->Destroy();
  EXPECT_EQ(answers_, 0);
  EXPECT_EQ(guard_.use_count(), 1);
  // After the window's loop ended, nothing more is queued.
  EXPECT_FALSE(win_->RunOnMainThread([] { ADD_FAILURE() << "ran after the end"; }));
}

}  // namespace
