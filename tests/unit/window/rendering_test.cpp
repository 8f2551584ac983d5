// Which way the window draws: the override, then what the machine offers.

#include "platform/window/rendering.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quendra::platform::window {
namespace {

// Each offer is whether a GPU device is present, then the OpenGL renderer string if a context
// could be made.
const GraphicsOffer kNoDevice{false, std::nullopt};
const GraphicsOffer kNoGl{true, std::nullopt};
const GraphicsOffer kLlvmpipe{true, "llvmpipe (LLVM 15.0.6, 256 bits)"};
const GraphicsOffer kRadeon{true, "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)"};

// asks_the_machine says whether the probe must run; reason is the exact explanation text expected.
struct Case {
  const char* name;
  const char* override_value;  // nullptr: unset
  GraphicsOffer offer;
  bool compositing;
  bool asks_the_machine;
  std::string reason;
};

// Makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ChooseRenderingTest : public ::testing::TestWithParam<Case> {};

TEST_P(ChooseRenderingTest, FollowsTheOverrideElseTheMachine) {
  const Case& c = GetParam();
  int asked = 0;
  // The counter checks that the probe is called only when the override does not decide, and at
  // most once.
  RenderingChoice choice = ChooseRendering(c.override_value, [&] {
    ++asked;
    return c.offer;
  });
  EXPECT_EQ(choice.compositing, c.compositing);
  EXPECT_EQ(asked, c.asks_the_machine ? 1 : 0);
  EXPECT_EQ(choice.reason, c.reason);
}

// "on" and "off" decide without probing, whatever their case, and give a reason naming the
// variable. Unset, "auto", empty and unknown values all probe; an unknown value adds a note that
// it was ignored.
INSTANTIATE_TEST_SUITE_P(
    Rendering, ChooseRenderingTest,
    ::testing::Values(
        Case{"HardwareGl", nullptr, kRadeon, true, true,
             "OpenGL: AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)"},
        Case{"SoftwareGl", nullptr, kLlvmpipe, false, true,
             "software OpenGL: llvmpipe (LLVM 15.0.6, 256 bits)"},
        Case{"NoGpuDevice", nullptr, kNoDevice, false, true, "no GPU device"},
        Case{"DeviceButNoGlContext", nullptr, kNoGl, false, true, "no OpenGL on the display"},
        Case{"AutoDecidesLikeUnset", "auto", kRadeon, true, true,
             "OpenGL: AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)"},
        Case{"EmptyDecidesLikeUnset", "", kLlvmpipe, false, true,
             "software OpenGL: llvmpipe (LLVM 15.0.6, 256 bits)"},
        Case{"OnWithoutAGpu", "on", kNoDevice, true, false, "QUENDRA_HARDWARE_ACCELERATION=on"},
        Case{"OffOnAGpuInCapitals", "OFF", kRadeon, false, false,
             "QUENDRA_HARDWARE_ACCELERATION=off"},
        Case{"UnknownValueIsIgnored", "yes please", kLlvmpipe, false, true,
             "software OpenGL: llvmpipe (LLVM 15.0.6, 256 bits) (QUENDRA_HARDWARE_ACCELERATION "
             "is neither on, off nor auto: ignored)"}),
    [](const auto& p) { return std::string(p.param.name); });

// Renderer strings are classed as software or hardware. An LLVM version inside a hardware driver's
// name does not make it software, while an llvmpipe renderer wrapped in another driver, even in
// capitals, still counts as software.
TEST(IsSoftwareRendererTest, TellsCpuRasterisersFromGpus) {
  struct {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"zink (LLVMPIPE (LLVM 15.0.6, 256 bits))", true},
      {"D3D12 (Microsoft Basic Render Driver)", true},
      // An LLVM-built hardware driver is still hardware.
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce GTX 1080/PCIe/SSE2", false},
      {"virgl (AMD Radeon RX 6600)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSoftwareRenderer(c.renderer), c.software) << c.renderer;
}

}  // namespace
}  // namespace quendra::platform::window
