// The palette of the stylesheet: muted text stays readable (WCAG contrast of
// at least 4.5:1) on every dark surface it is drawn on.
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Reads input.css and maps each "--color-surface-N: #rrggbb;" shade number to its hex digits. Only
// six-digit hex matches, and a later duplicate overwrites an earlier one. A missing file yields an
// empty map, which the ASSERT below reports.
std::map<std::string, std::string> SurfaceColours() {
  std::ifstream in(std::string(QUENDRA_WEB_DIR) + "/styles/input.css");
  std::stringstream text;
  text << in.rdbuf();
  const std::string css = text.str();
  std::map<std::string, std::string> out;
  const std::regex entry(R"(--color-surface-(\d+):\s*#([0-9a-fA-F]{6});)");
  for (auto it = std::sregex_iterator(css.begin(), css.end(), entry); it != std::sregex_iterator();
       ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

// Computes relative luminance from six hex digits without '#'. Each channel is scaled to 0–1 and
// linearised: values up to 0.04045 are divided by 12.92, others go through the 2.4 power curve.
// The channels are then weighted 0.2126, 0.7152 and 0.0722.
double Luminance(const std::string& hex) {
  auto channel = [&](int i) {
    const double c = std::stoi(hex.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16) / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
}

// The ratio is (lighter + 0.05) / (darker + 0.05), so argument order does not matter and results
// run from 1 to 21.
double Contrast(const std::string& a, const std::string& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(Palette, ContrastFormula) {
  EXPECT_NEAR(Contrast("ffffff", "000000"), 21.0, 1e-9);
  // #777777 on white gives about 4.48, just under 4.5, which shows the threshold sits right at a
  // common grey.
  EXPECT_NEAR(Contrast("777777", "ffffff"), 4.48, 0.01);
}

TEST(Palette, MutedTextReadsOnEveryDarkSurface) {
  const auto colours = SurfaceColours();
  // The page background, the cards and footer, the menus and inputs.
  for (const char* text : {"400", "500"}) {
    for (const char* surface : {"950", "900", "800"}) {
      // A missing shade stops the pair here, before at() would throw.
      ASSERT_TRUE(colours.count(text) && colours.count(surface)) << text << " " << surface;
      EXPECT_GE(Contrast(colours.at(text), colours.at(surface)), 4.5)
          << "surface-" << text << " #" << colours.at(text) << " on surface-" << surface << " #"
          << colours.at(surface);
    }
  }
}

}  // namespace
