// A call that cannot start, in the real window (WebKitGTK on a private X
// server), on both rendering paths: on a machine with no microphone whose
// system audio cannot be opened either, "Just Start" leaves the setup panel
// in place and shows why.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_window.h"

namespace quendra {
namespace {

using nlohmann::json;
using testing::ProgramWindowTest;
using testing::WaitFor;

class StartErrorTest : public ProgramWindowTest,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(StartErrorTest, ACallWithNoAudioSourceSaysWhyAndStaysOnTheSetupPanel) {
  // No input device, and no display to take the system audio from.
  Start({}, GetParam(), json({{"devices", json::array()}, {"displays", 0}}));
  Show("/copilot");
  ASSERT_TRUE(WaitFor([&] {
    return Eval(
               "(() => { const b = document.getElementById('yolo-start-btn'); if (b) b.click(); "
               "return !!b; })()") == "true";
  }));
  std::string shown;
  ASSERT_TRUE(WaitFor([&] {
    shown = Eval("document.getElementById('copilot-error-text')?.textContent ?? ''").value_or("");
    return !shown.empty();
  })) << "no error shown";
  EXPECT_EQ(shown,
            "Could not start the call: Failed to start copilot: No microphone or system audio "
            "could be opened: no input device, and system audio failed to start");
  // The buttons come back once the page has restarted its level monitoring.
  EXPECT_TRUE(WaitFor([&] {
    return Eval("String(!document.getElementById('yolo-start-btn').disabled)") == "true";
  })) << "Just Start stays disabled";
  // Seen on the screen: the alert is inside the view, the setup panel shows
  // and the live panel does not.
  const json state = EvalJson(R"((() => {
    const box = document.getElementById('copilot-error').getBoundingClientRect();
    const visible = (id) => {
      const e = document.getElementById(id);
      return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    };
    return {inView: box.top >= 0 && box.bottom <= innerHeight && box.height > 0,
            setup: visible('setup-panel'), live: visible('active-panel')};
  })())");
  EXPECT_EQ(state, json({{"inView", true}, {"setup", true}, {"live", false}}));
  EXPECT_FALSE(Logged("[StartCopilot] Copilot session started successfully"));
}

INSTANTIATE_TEST_SUITE_P(RenderingPaths, StartErrorTest, ::testing::Values("off", "on"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param) == "on" ? "Composited"
                                                                   : "PaintedOnTheCpu";
                         });

}  // namespace
}  // namespace quendra
