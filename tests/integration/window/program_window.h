#pragma once
// The program serving its pages (headless) beside the backend simulator,
// signed in from the start, and a window made as start-up makes it that
// shows them: the pages as a user meets them in the real window.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "../rest/rest_sim.h"
#include "gtk_pump.h"
#include "platform/window/rendering.h"
#include "platform/window/window.h"
#include "pointer.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "support/virtual_audio.h"

namespace quendra::testing {

class ProgramWindowTest : public ::testing::Test {
 protected:
  static constexpr char kKey[] = "window-test-key";

  void TearDown() override {
    if (w_) w_->Destroy();
  }

  // Starts the simulator with `sim_args`, the program against it and a
  // window whose rendering path follows `acceleration` (the variable's
  // value: on, off or auto). The machine's audio is `audio` (a virtual audio
  // description), by default one microphone playing a constant.
  void Start(std::vector<std::string> sim_args, const std::string& acceleration = "auto",
             std::optional<nlohmann::json> audio_machine = std::nullopt) {
    sim_args.insert(sim_args.end(), {"--api-key", kKey});
    sim_ = std::make_unique<SimProcess>(sim_args);
    const nlohmann::json config = {
        {"session", {{"mic_device", ""}, {"system_audio_enabled", false}, {"sample_rate", 16000}}},
        {"ingest",
         {{"api_base_url", APIBase(*sim_)},
          {"websocket_url", sim_->ingest_url()},
          {"realtime_websocket_url", sim_->realtime_url()}}}};
    const auto config_path = home_.Write("config.json", config.dump());
    home_.Write(
        ".config/sorvane/.sorvane-session.json",
        nlohmann::json(
            {{"api_key", kKey},
             {"user", {{"id", "u-1"}, {"email", "maya@example.com"}, {"name", "Maya Chen"}}}})
            .dump());
    const std::string audio =
        audio_machine
            ? audio_machine->dump()
            : nlohmann::json(
                  {{"devices", nlohmann::json::array({VirtualMic(ConstantSignal(0.25), 1)})},
                   {"paced", true}})
                  .dump();
    // The program serves without a window of its own; the test's window is
    // the one the user looks at.
    app_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{QUENDRA_BIN},
        std::vector<std::string>{"HOME=" + home_.str(), "QUENDRA_CONFIG=" + config_path.string(),
                                 "QUENDRA_AUDIO_BACKEND=virtual", "QUENDRA_VIRTUAL_AUDIO=" + audio,
                                 "TMPDIR=" + home_.str(), "XDG_RUNTIME_DIR", "DISPLAY",
                                 "WAYLAND_DISPLAY"});
    auto started = app_->WaitForLine(std::regex(R"(Starting server on (http://localhost:(\d+))$)"),
                                     std::chrono::seconds(20));
    ASSERT_TRUE(started);
    base_ = (*started)[1];
    port_ = std::stoi((*started)[2]);

    // As start-up makes it.
    setenv(platform::window::kAccelerationVariable, acceleration.c_str(), 1);
    platform::window::SetupMenu("test", "test");
    w_ = platform::window::Window::Create(/*debug=*/true);
    ASSERT_NE(w_, nullptr);
    w_->SetTitle("Sorvane");
    w_->SetSize(1024, 900);
    w_->SetLoadHandler([this](const std::string& uri, const std::string& error) {
      if (error.empty()) loaded_.push_back(uri);
    });
  }

  // Navigates and waits until `path` has loaded.
  void Show(const std::string& path) {
    w_->Navigate(base_ + path);
    ASSERT_TRUE(WaitFor([&] { return !loaded_.empty() && loaded_.back() == base_ + path; }))
        << path;
  }

  std::optional<std::string> Eval(const std::string& script) {
    std::optional<std::pair<bool, std::string>> result;
    w_->EvaluateScript(script, [&](bool ok, const std::string& v) { result.emplace(ok, v); });
    if (!PumpUntil([&] { return result.has_value(); }) || !result->first) return std::nullopt;
    return result->second;
  }
  // A script's value read as JSON (null when it failed).
  nlohmann::json EvalJson(const std::string& script) {
    auto v = Eval(script);
    return v ? nlohmann::json::parse(*v, nullptr, false) : nlohmann::json();
  }

  GtkWidget* View() const { return GTK_WIDGET(w_->NativeWebView()); }

  // The web view's top left corner on the screen.
  std::pair<int, int> ViewOrigin() const { return ScreenOrigin(View()); }

  std::optional<HttpResponse> Post(const std::string& path, const std::string& form) {
    const std::string req =
        "POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
        "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form;
    return HttpRequest(port_, req, std::chrono::seconds(30));
  }

  bool Logged(const std::string& text) {
    for (const auto& l : app_->StderrLines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir home_{"quendra-program-window"};
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<ChildProcess> app_;
  std::string base_;
  int port_ = 0;
  std::unique_ptr<platform::window::Window> w_;
  std::vector<std::string> loaded_;
};

// The simulator's calls fixture with `count` completed calls made from its
// first one (ids "call-0" ...), for a page longer than the window.
inline nlohmann::json ManyCalls(int count) {
  const nlohmann::json fixture =
      nlohmann::json::parse(ReadFileText(std::filesystem::path(SIM_FIXTURES) / "calls.json"));
  nlohmann::json calls = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    nlohmann::json call = fixture["calls"][0];
    call["id"] = "call-" + std::to_string(i);
    call["title"] = "Call number " + std::to_string(i);
    calls.push_back(std::move(call));
  }
  return {{"calls", calls}};
}

}  // namespace quendra::testing
