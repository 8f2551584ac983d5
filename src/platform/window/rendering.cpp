/*
 * Decides whether the web view composites through OpenGL or paints on the CPU. ChooseRendering
 * settles "on" and "off" overrides without looking at the machine; otherwise it asks `offer`,
 * normally ProbeGraphics. ProbeGraphics looks for a DRM render node or the NVIDIA control device,
 * and only then reads GL_RENDERER from a context on a throw-away window. No device, no context or
 * a software renderer name each mean CPU painting, and the reason string names the case that
 * decided.
 */
#include "platform/window/rendering.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include "base/strings.h"

namespace quendra::platform::window {
namespace {

// Render nodes are what a sandboxed web process renders through; the
// proprietary NVIDIA driver brings its own device beside them.
bool HasGpuDevice() {
  // With an error code, a missing /dev/dri ends the loop silently instead of throwing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return std::filesystem::exists("/dev/nvidiactl", ec);
}

}  // namespace

// A context on a throw-away window of the default display.
std::optional<std::string> DisplayGlRenderer() {
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Realizing gives the probe a GdkWindow, which the context is created on.
  gtk_widget_realize(probe);
  std::optional<std::string> renderer;
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(gtk_widget_get_window(probe), &error);
  if (context != nullptr && gdk_gl_context_realize(context, &error) == TRUE) {
    gdk_gl_context_make_current(context);
    const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (text != nullptr) renderer = text;
    gdk_gl_context_clear_current();
  }
  // `error` may come from either context creation or realization; both end up here.
  if (error != nullptr) g_error_free(error);
  if (context != nullptr) g_object_unref(context);
  gtk_widget_destroy(probe);
  return renderer;
}

bool IsSoftwareRenderer(std::string_view gl_renderer) {
  static constexpr std::array<std::string_view, 6> kSoftware = {
      "llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe", "basic render driver"};
  // Lowercasing makes the substring test case-blind, so "Software Rasterizer" matches "software
  // rasterizer".
  const std::string lower = base::AsciiLower(gl_renderer);
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

RenderingChoice ChooseRendering(const char* override_value,
                                const std::function<GraphicsOffer()>& offer) {
  // Unset and empty both become "", which goes the same way as "auto".
  const std::string value = override_value != nullptr ? base::AsciiLower(override_value) : "";
  const std::string variable = kAccelerationVariable;
  if (value == "on") return {true, variable + "=on"};
  if (value == "off") return {false, variable + "=off"};
  std::string note;
  // Any other value, for example "yes", is noted in the reason and the machine decides.
  if (!value.empty() && value != "auto") {
    note = " (" + variable + " is neither on, off nor auto: ignored)";
  }
  const GraphicsOffer machine = offer();
  // The checks run in order, so the first missing piece is the one reported.
  if (!machine.gpu_device) return {false, "no GPU device" + note};
  if (!machine.gl_renderer) return {false, "no OpenGL on the display" + note};
  if (IsSoftwareRenderer(*machine.gl_renderer)) {
    return {false, "software OpenGL: " + *machine.gl_renderer + note};
  }
  return {true, "OpenGL: " + *machine.gl_renderer + note};
}

GraphicsOffer ProbeGraphics() {
  GraphicsOffer offer;
  offer.gpu_device = HasGpuDevice();
  // Without a device there is nothing but software to find, and making a
  // context costs start-up time.
  if (offer.gpu_device) offer.gl_renderer = DisplayGlRenderer();
  return offer;
}

}  // namespace quendra::platform::window
