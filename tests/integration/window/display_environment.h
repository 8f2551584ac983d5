#pragma once
// One private X server for a whole window-test process, started before GTK
// reads DISPLAY. It is stopped by the kernel when the process ends (the
// server asks for a parent-death signal), after GTK's last use of the
// connection. The process also draws with the OpenGL shaders that earlier
// window tests compiled (shader_cache.h). Register it with
// ::testing::AddGlobalTestEnvironment.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/window/rendering.h"
#include "platform/window/window.h"
#include "shader_cache.h"
#include "support/xvfb.h"

namespace quendra::testing {

class DisplayEnvironment : public ::testing::Environment {
 public:
  // Without core device events GDK reads the pointer as the program does,
  // through the X input extension.
  explicit DisplayEnvironment(bool core_device_events = true)
      : core_device_events_(core_device_events) {}

  void SetUp() override {
    shader_cache_.emplace(QUENDRA_SHADER_CACHE);
    std::string error;
    ASSERT_TRUE(xvfb_.Start(&error)) << error;
    display_ = xvfb_.Display();
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    // Synthesised key presses (gtk_test_widget_send_key) are core X events,
    // which GDK reads only from its core-device event path.
    if (core_device_events_) setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);
    // Set before any thread exists; tests later overwrite the value only,
    // which never moves the environment under a thread reading it.
    setenv(platform::window::kAccelerationVariable, "auto", 1);
    ASSERT_TRUE(platform::window::Available()) << "GTK could not open display " << display_;
  }

  void TearDown() override {
    if (shader_cache_) shader_cache_->HandBack();
  }

  // ":N" once SetUp has run.
  static const std::string& Display() { return display_; }

 private:
  bool core_device_events_;
  std::optional<SharedShaderCache> shader_cache_;
  Xvfb xvfb_;
  static inline std::string display_;
};

}  // namespace quendra::testing
