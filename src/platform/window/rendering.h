#pragma once
// How the web view draws: composited through OpenGL, or painted by the CPU
// straight into the window. Compositing is cheap on a GPU; through a
// software OpenGL (Mesa's llvmpipe on machines without a usable GPU:
// virtual machines, remote desktops, blocked drivers) every frame of the
// whole window is rasterised on the CPU, which costs far more than painting
// only what changed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quendra::platform::window {

// The environment variable that overrides the choice: "on" (composite
// through OpenGL), "off" (paint on the CPU) or "auto" (decide from the
// machine, as when it is unset).
inline constexpr char kAccelerationVariable[] = "QUENDRA_HARDWARE_ACCELERATION";

// What the machine offers for drawing with a GPU.
struct GraphicsOffer {
  // A GPU device the web process could render with (a DRM render node, or
  // a vendor driver's own device).
  bool gpu_device = false;
  // The OpenGL renderer of the display when a context could be made there;
  // nullopt when none could (or it was not asked for).
  std::optional<std::string> gl_renderer;
};

struct RenderingChoice {
  bool compositing = false;
  std::string reason;  // for the log line
};

// True for the renderers that rasterise on the CPU (llvmpipe, softpipe,
// swrast, and the like), whatever case they are written in.
bool IsSoftwareRenderer(std::string_view gl_renderer);

// The choice for an override value (nullptr when unset) and the machine;
// `offer` is asked only when the override leaves the choice to the machine.
RenderingChoice ChooseRendering(const char* override_value,
                                const std::function<GraphicsOffer()>& offer);

// Looks at this machine: GPU devices, then, when there is one, the OpenGL
// renderer of a context on the default display. Main thread, after GTK is
// initialised.
GraphicsOffer ProbeGraphics();

// The OpenGL renderer of a context on the default display; nullopt when no
// context can be made. Main thread, after GTK is initialised.
std::optional<std::string> DisplayGlRenderer();

}  // namespace quendra::platform::window
