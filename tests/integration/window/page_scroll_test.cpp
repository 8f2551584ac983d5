// The program's pages scroll with the mouse wheel and a touchpad in the real
// window (WebKitGTK on a private X server), on both rendering paths, never
// bounce at their ends, and hold still behind an open dialog, their top bars
// staying where they stick. The wheel turns through the X server's test
// extension; a touchpad's smooth scrolling cannot be made there (its device
// has no scroll axes), so its events are handed to GTK inside this process,
// the window's own, as GDK delivers a touchpad's.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "display_environment.h"
#include "pointer.h"
#include "program_window.h"

namespace quendra {
namespace {

using nlohmann::json;
using testing::ProgramWindowTest;
using testing::WaitFor;

// Read as the program reads the pointer (the X input extension), not as
// core events.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(
    new testing::DisplayEnvironment(/*core_device_events=*/false));

// The page's scroll position (a fraction of a pixel while it glides), and
// how far it can scroll.
constexpr char kScrollY[] = "window.scrollY";
constexpr char kScrollMax[] = "document.scrollingElement.scrollHeight - innerHeight";

// The delete button of the dashboard's first card below its sticky bars.
constexpr char kFirstCardBelowTheBars[] = R"((() => {
  const bars = Math.max(...[...document.querySelectorAll('.sticky')].map(
      (b) => b.getBoundingClientRect().bottom));
  const card = [...document.querySelectorAll('[id^="call-card-"]')].find(
      (c) => c.getBoundingClientRect().top >= bars);
  return '#' + CSS.escape(card.id) + ' button[title="Delete call"]'; })())";

// Far enough that five notches (or the same of a touchpad) cannot fall short
// of it: one notch moves the page by several lines.
constexpr int kFiveNotchesAtLeast = 200;

class PageScrollTest : public ProgramWindowTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    // Forty calls on the dashboard, and one of them with a long transcript.
    json calls = testing::ManyCalls(40);
    json& segments = calls["calls"][7]["segments"];
    for (int i = 0; i < 150; ++i) {
      segments.push_back(
          {{"speakerLabel", i % 2 == 0 ? "you" : "spk_1"},
           {"textRaw", ""},
           {"textClean", "Turn " + std::to_string(i) + " of a long call, with a sentence or two."},
           {"startMs", 20000 + i * 3000},
           {"endMs", 22000 + i * 3000}});
    }
    const auto path = home_.Write("calls.json", calls.dump());
    Start({"--calls", path.string()}, GetParam());
  }

  double ScrollY() {
    auto v = Eval(kScrollY);
    return v ? std::atof(v->c_str()) : -1;
  }

  // Shows `path`, waits until it is much longer than the window, its fonts
  // are in, the screen shows it and it has been through a rendering update
  // since, and answers the point of the screen at the window's centre (over
  // the page itself, not over a box that scrolls alone). Composited, the page
  // takes the wheel only once its first frame is on the screen (earlier
  // notches are handed back to GTK unused) and scrolls by what its last
  // rendering update handed over, and no user turns the wheel over a page
  // not yet shown.
  std::pair<int, int> ShowLongPage(const std::string& path) {
    GdkPixbuf* previous = Picture();
    Show(path);
    EXPECT_TRUE(WaitFor([&] {
      auto v = Eval(std::string("document.fonts.status === 'loaded' && ") + kScrollMax + " > 2000");
      return v && *v == "true";
    })) << path
        << " is not long enough to scroll";
    EXPECT_TRUE(WaitFor([&] {
      GdkPixbuf* shown = AtRest();
      const bool changed = shown != nullptr && PixelsChanged(previous, shown) > 0;
      if (shown != nullptr) g_object_unref(shown);
      return changed;
    })) << path
        << " never showed";
    if (previous != nullptr) g_object_unref(previous);
    WaitForARenderingUpdate();
    const auto [ox, oy] = ViewOrigin();
    GtkAllocation a;
    gtk_widget_get_allocation(View(), &a);
    return {ox + a.width / 2, oy + a.height / 2};
  }

  // One smooth scroll event of a touchpad over the middle of the page:
  // `delta` is the distance (1.0 is one wheel notch's); `stop` is the lift
  // of the fingers that ends a swipe.
  void Scroll(double delta, bool stop = false) {
    GtkAllocation a;
    gtk_widget_get_allocation(View(), &a);
    const bool own = gtk_widget_get_has_window(View());
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    GdkEvent* event = gdk_event_new(GDK_SCROLL);
    event->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(View())));
    event->scroll.time = GDK_CURRENT_TIME;
    event->scroll.x = (own ? 0 : a.x) + a.width / 2.0;
    event->scroll.y = (own ? 0 : a.y) + a.height / 2.0;
    event->scroll.direction = GDK_SCROLL_SMOOTH;
    event->scroll.delta_y = delta;
    event->scroll.is_stop = stop;
    gdk_event_set_device(event, pointer);
    gdk_event_set_source_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  // Runs the window for one frame's time (a touchpad sends about 60 events
  // a second).
  static void Frame() {
    bool due = false;
    const guint timer = g_timeout_add(
        16,
        [](gpointer d) -> gboolean {
          *static_cast<bool*>(d) = true;
          return G_SOURCE_REMOVE;
        },
        &due);
    if (!testing::PumpUntil([&] { return due; })) g_source_remove(timer);
    ASSERT_TRUE(due);
  }
  // A two-finger swipe: `events` smooth scroll events of `delta` each, then
  // the lift.
  void Swipe(double delta, int events) {
    for (int i = 0; i < events; ++i) {
      Scroll(delta);
      Frame();
    }
    Scroll(0, /*stop=*/true);
  }

  // The web view's pixels as the screen shows them, without the strip at
  // its right edge where the scroll bar shows while the page scrolls.
  GdkPixbuf* Picture() {
    GtkAllocation a;
    gtk_widget_get_allocation(View(), &a);
    const int x = gtk_widget_get_has_window(View()) ? 0 : a.x;
    const int y = gtk_widget_get_has_window(View()) ? 0 : a.y;
    return gdk_pixbuf_get_from_window(gtk_widget_get_window(View()), x, y, a.width - 24, a.height);
  }
  // The picture once the screen shows the page at rest: the same for a
  // tenth of a second (the screen follows the page's scroll position a few
  // frames late). The loop is woken to look: a page at rest sends nothing.
  GdkPixbuf* AtRest() {
    GdkPixbuf* last = Picture();
    int same = 0;
    EXPECT_TRUE(WaitFor([&] {
      Frame();
      GdkPixbuf* now = Picture();
      same = PixelsChanged(last, now) == 0 ? same + 1 : 0;
      if (last != nullptr) g_object_unref(last);
      last = now;
      return same >= 6;
    })) << "the page never came to rest";
    return last;
  }
  // How many pixels differ (all when only one picture could be taken,
  // before the window is first drawn, or when the window changed size); with
  // a `shade`, only those where a colour differs by more than that.
  static long PixelsChanged(GdkPixbuf* a, GdkPixbuf* b, int shade = 0) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : std::numeric_limits<long>::max();
    if (gdk_pixbuf_get_width(a) != gdk_pixbuf_get_width(b) ||
        gdk_pixbuf_get_height(a) != gdk_pixbuf_get_height(b)) {
      return std::numeric_limits<long>::max();
    }
    long changed = 0;
    const int width = gdk_pixbuf_get_width(a), height = gdk_pixbuf_get_height(a);
    const int stride_a = gdk_pixbuf_get_rowstride(a), channels_a = gdk_pixbuf_get_n_channels(a);
    const int stride_b = gdk_pixbuf_get_rowstride(b), channels_b = gdk_pixbuf_get_n_channels(b);
    const guchar* pa = gdk_pixbuf_get_pixels(a);
    const guchar* pb = gdk_pixbuf_get_pixels(b);
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        const guchar* p = pa + row * stride_a + col * channels_a;
        const guchar* q = pb + row * stride_b + col * channels_b;
        changed += std::abs(p[0] - q[0]) > shade || std::abs(p[1] - q[1]) > shade ||
                   std::abs(p[2] - q[2]) > shade;
      }
    }
    return changed;
  }

  // Swipes on past the page's end (`delta` < 0: past its top) and answers
  // the most pixels of the page that moved meanwhile, or until half a
  // second after the swipe (a bounce springs back within that). The pointer
  // is out of the page first, and the page at rest: a card under the
  // pointer would light up and fade as the page moved. The picture to
  // compare with is taken once a rendering update has handed the card's
  // end of hover over: on a loaded machine the screen can stand still on
  // the lit card for longer than it takes to look at rest, and the card's
  // change, drawn later, would count as a bounce.
  long MovedPastTheEnd(double delta) {
    testing::MoveTo(1279, 1023);
    EXPECT_TRUE(WaitFor([&] {
      return Eval("!document.querySelector(':hover') && document.getAnimations().length === 0") ==
             "true";
    }));
    WaitForARenderingUpdate();
    GdkPixbuf* before = AtRest();
    long most = 0;
    auto look = [&] {
      GdkPixbuf* now = Picture();
      most = std::max(most, PixelsChanged(before, now));
      g_object_unref(now);
    };
    for (int i = 0; i < 8; ++i) {
      Scroll(delta);
      Frame();
      look();
    }
    Scroll(0, /*stop=*/true);
    for (int i = 0; i < 30; ++i) {
      Frame();
      look();
    }
    g_object_unref(before);
    return most;
  }

  // Turns the wheel `clicks` notches at (x, y) and waits until the web view
  // has been handed each of them. No wheel listener in the page counts the
  // notches: the pages have none, and with one the composited page stopped
  // scrolling.
  void Wheel(int x, int y, int clicks) {
    int handed = 0;
    const gulong counter = g_signal_connect(
        View(), "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) -> gboolean {
          ++*static_cast<int*>(n);
          return FALSE;
        }),
        &handed);
    testing::WheelAt(x, y, clicks);
    EXPECT_TRUE(WaitFor([&] { return handed >= std::abs(clicks); }))
        << "the web view was handed " << handed << " of " << std::abs(clicks) << " notches";
    g_signal_handler_disconnect(View(), counter);
  }

  // Waits until the page has been through a rendering update begun after
  // now (a second animation frame runs once the first one's update is done).
  // That update hands the page's state on to what draws and scrolls it:
  // composited, the wheel is routed by what the last update handed over (an
  // open dialog, a locked page), and on a loaded machine that update can
  // come a second or more after a script's change, while the screen stands
  // still all along. The screen shows nothing newer than it either.
  void WaitForARenderingUpdate() {
    ASSERT_EQ(Eval("window.quendraTestUpdated = false; requestAnimationFrame(() => "
                   "requestAnimationFrame(() => { window.quendraTestUpdated = true; })); true"),
              "true");
    ASSERT_TRUE(WaitFor([&] { return Eval("window.quendraTestUpdated") == "true"; }))
        << "the page was never drawn again";
  }

  // Turns the wheel and answers where the page's scroll ends: it has left
  // where it was and stayed put through two rendering updates (the scroll
  // glides on between any two while it lasts).
  double WheelToRest(int x, int y, int clicks) {
    const double from = ScrollY();
    Wheel(x, y, clicks);
    EXPECT_TRUE(WaitFor([&] { return ScrollY() != from; })) << "the page did not move";
    double last = ScrollY();
    for (int same = 0; same < 2 && !HasFatalFailure();) {
      WaitForARenderingUpdate();
      const double now = ScrollY();
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  }

  // The middle of the part of the element `selector` finds that no sticky
  // bar covers, on the screen; the element must be what is there.
  std::pair<int, int> ScreenCentre(const std::string& selector) {
    const json r = EvalJson("(() => { const e = document.querySelector(" + json(selector).dump() +
                            R"(); const r = e.getBoundingClientRect();
      const bars = Math.max(0, ...[...document.querySelectorAll('.sticky')].map(
          (b) => b.getBoundingClientRect().bottom));
      const top = e.closest('dialog') ? r.top : Math.max(r.top, bars);
      const x = r.x + r.width / 2, y = (top + r.bottom) / 2;
      return top < r.bottom && e.contains(document.elementFromPoint(x, y)) ? [x, y] : null; })())");
    EXPECT_TRUE(r.is_array()) << selector << " is not on the screen";
    if (!r.is_array()) return {-1, -1};
    const auto [ox, oy] = ViewOrigin();
    return {ox + static_cast<int>(r[0].get<double>()), oy + static_cast<int>(r[1].get<double>())};
  }

  // Each sticky bar where it sticks: its top at its `top` (the page is
  // scrolled far enough for all of them to stick). Answers the bars whose
  // top is elsewhere, as "top (sticks at)".
  std::string BarsOutOfPlace() {
    return Eval(R"(JSON.stringify([...document.querySelectorAll('.sticky')].map(
        (b) => [b.getBoundingClientRect().top, parseFloat(getComputedStyle(b).top)]).filter(
        ([top, at]) => top !== at).map(([top, at]) => top + ' (sticks at ' + at + ')')))")
        .value_or("no answer");
  }

  // The screen's rows where the top bar belongs.
  GdkPixbuf* TopRows() {
    const int height = std::atoi(
        Eval("Math.floor(document.querySelector('header').getBoundingClientRect().height)")
            .value_or("0")
            .c_str());
    GdkPixbuf* all = Picture();
    if (all == nullptr || height <= 0) return all;
    GdkPixbuf* rows = gdk_pixbuf_new_subpixbuf(all, 0, 0, gdk_pixbuf_get_width(all), height);
    g_object_unref(all);
    return rows;
  }
  // Whether the screen shows `bar` at its top. The bar's layer drawn again
  // (composited) or a glyph at the edge of a repainted area can come out a
  // shade apart where an image or a letter's edge falls between pixels (up
  // to a tenth of the scale); dimmed by a dialog's backdrop, its image and
  // letters are darker by far more, and gone, it differs all over.
  bool ShowsTopBar(GdkPixbuf* bar) {
    GdkPixbuf* now = TopRows();
    const bool same = PixelsChanged(bar, now, /*shade=*/48) == 0;
    if (now != nullptr) g_object_unref(now);
    return same;
  }

  // The sticky bars where they stick and, once the screen shows the page
  // (a closing dialog's backdrop dims the bar until then), `bar` at its top.
  void ExpectBarsInPlace(GdkPixbuf* bar, const char* when) {
    const std::string out = BarsOutOfPlace();
    EXPECT_EQ(out, "[]") << when;
    if (out != "[]") return;
    EXPECT_TRUE(WaitFor([&] { return ShowsTopBar(bar); }))
        << "the top bar is not on the screen " << when;
  }

  // A delete dialog of a page, opened while the page is scrolled, held and
  // closed in each way a user closes it. The page stays where it was behind
  // the dialog and after it, its sticky bars stay where they stick (on the
  // screen too), and the wheel scrolls it afterwards by as much as where no
  // dialog was ever open.
  struct DeleteDialog {
    const char* path;
    const char* dialog;  // its id
    // How far the page is scrolled as the dialog opens: with its button in
    // view.
    int notches;
    // The deletion leads to another page.
    bool leaves;
    // A script that answers a selector of the button that opens it, among
    // those on the screen.
    const char* opener;
    // Its Cancel and Delete buttons.
    const char* cancel;
    const char* confirm;
    // Whether the deletion of what `opener` named is done.
    std::function<bool(const std::string& opener)> deleted;
  };
  void HoldsStillAndKeepsItsBars(const DeleteDialog& page) {
    // Beside the dialog's box (at most 512 pixels wide, in the middle), over
    // its backdrop; with no dialog open, over the page.
    const int by = ShowLongPage(page.path).second;
    const int bx = ViewOrigin().first + 100;
    const std::string open = "document.getElementById('" + std::string(page.dialog) + "').open";

    // Where no dialog was ever open: where the page is as the dialog opens,
    // and the wheel's step from there. The top bar as the screen shows it
    // over the scrolled page, in a frame drawn after the page loaded.
    GdkPixbuf* top = Picture();
    const double opened_at = WheelToRest(bx, by, page.notches);
    ASSERT_GT(opened_at, 0);
    GdkPixbuf* bar = nullptr;
    EXPECT_TRUE(WaitFor([&] {
      GdkPixbuf* now = Picture();
      const bool moved = PixelsChanged(top, now) > 0;
      if (now != nullptr) g_object_unref(now);
      if (moved) bar = TopRows();
      return moved;
    })) << "the screen never showed the page scrolled";
    if (top != nullptr) g_object_unref(top);
    const double step = WheelToRest(bx, by, 5) - opened_at;
    ASSERT_GT(step, 0);

    std::string opener;
    const struct {
      const char* how;
      std::function<void()> close;
      bool leaves;
    } closings[] = {
        {"Escape", [] { testing::PressKey("Escape"); }, false},
        {"Cancel",
         [&] {
           const auto [cx, cy] = ScreenCentre(page.cancel);
           testing::PressAt(cx, cy);
         },
         false},
        {"a click on the backdrop", [&] { testing::PressAt(bx, by); }, false},
        {"the deletion",
         [&] {
           const auto [cx, cy] = ScreenCentre(page.confirm);
           testing::PressAt(cx, cy);
           EXPECT_TRUE(WaitFor([&] { return page.deleted(opener); })) << "the call was not deleted";
         },
         page.leaves},
    };
    for (const auto& closing : closings) {
      SCOPED_TRACE(closing.how);
      Wheel(bx, by, -(page.notches + 10));
      ASSERT_TRUE(WaitFor([&] { return ScrollY() == 0; })) << "wheel up: at " << ScrollY();
      Wheel(bx, by, page.notches);
      ASSERT_TRUE(WaitFor([&] { return ScrollY() == opened_at; }))
          << "wheel down: at " << ScrollY() << ", not " << opened_at;

      opener = Eval(page.opener).value_or("");
      ASSERT_FALSE(opener.empty()) << "no button opens the dialog";
      const auto [dx, dy] = ScreenCentre(opener);
      testing::PressAt(dx, dy);
      ASSERT_TRUE(WaitFor([&] { return Eval(open) == "true"; })) << "the dialog did not open";
      // A user turns the wheel at what the screen shows: the dialog, its
      // backdrop over the top bar.
      WaitForARenderingUpdate();
      EXPECT_EQ(BarsOutOfPlace(), "[]") << "with the dialog open";
      EXPECT_TRUE(WaitFor([&] { return !ShowsTopBar(bar); }))
          << "the screen never showed the dialog";
      // Towards the top: a lock that lets the page scroll moves it up, now or
      // with the notches that follow (the wheel's events keep their order),
      // and the step down after closing never reaches its mark.
      Wheel(bx, by, -5);
      WaitForARenderingUpdate();
      EXPECT_EQ(ScrollY(), opened_at) << "the page scrolled behind the dialog";

      closing.close();
      ASSERT_TRUE(WaitFor([&] { return closing.leaves || Eval(open) == "false"; }))
          << "the dialog did not close";
      WaitForARenderingUpdate();
      if (closing.leaves) {
        // The new page, at its top, shows the same bar.
        EXPECT_TRUE(WaitFor([&] { return ShowsTopBar(bar); }))
            << "the next page's top bar is not on the screen";
        continue;
      }
      EXPECT_EQ(ScrollY(), opened_at) << "closing moved the page";
      EXPECT_EQ(Eval("(() => { const e = document.querySelector(" + json(opener).dump() +
                     "); return !e || document.activeElement === e; })()"),
                "true")
          << "the button that opened the dialog, still there, did not get the focus back";
      ExpectBarsInPlace(bar, "after closing");

      Wheel(bx, by, 5);
      EXPECT_TRUE(WaitFor([&] { return ScrollY() == opened_at + step; }))
          << "the page is at " << ScrollY() << ", not one wheel's step (" << step << ") down from "
          << opened_at;
      ExpectBarsInPlace(bar, "scrolled after closing");
      // One fault shows in every later round too, each waiting for its end.
      if (HasFailure()) break;
    }
    if (bar != nullptr) g_object_unref(bar);
  }
};

TEST_P(PageScrollTest, WheelAndTouchpadScrollTheDashboardAndACallPageWithoutBounce) {
  for (const std::string path : {"/home", "/calls/call-7"}) {
    SCOPED_TRACE(path);
    const auto [x, y] = ShowLongPage(path);
    ASSERT_EQ(ScrollY(), 0);

    // Five notches down move the page; five up bring it back to its top.
    testing::WheelAt(x, y, 5);
    ASSERT_TRUE(WaitFor([&] { return ScrollY() >= kFiveNotchesAtLeast; }))
        << "wheel down: at " << ScrollY();
    testing::WheelAt(x, y, -5);
    EXPECT_TRUE(WaitFor([&] { return ScrollY() == 0; })) << "wheel up: at " << ScrollY();

    // A touchpad swipe the same distance down, and back up.
    Swipe(0.5, 10);
    EXPECT_TRUE(WaitFor([&] { return ScrollY() >= kFiveNotchesAtLeast; }))
        << "swipe down: at " << ScrollY();
    Swipe(-0.5, 20);
    EXPECT_TRUE(WaitFor([&] { return ScrollY() == 0; })) << "swipe up: at " << ScrollY();

    // Swiping on at the top, and at the end, moves nothing of the page.
    EXPECT_EQ(MovedPastTheEnd(-1.0), 0) << "a bounce at the top";
    EXPECT_EQ(ScrollY(), 0);
    const double end = std::atof(Eval(kScrollMax).value_or("-1").c_str());
    // Enough notches for the whole page and more.
    testing::WheelAt(x, y, static_cast<int>(end) / 40 + 10);
    EXPECT_TRUE(WaitFor([&] { return ScrollY() == end; }))
        << "the wheel stopped at " << ScrollY() << " of " << end;
    EXPECT_EQ(MovedPastTheEnd(1.0), 0) << "a bounce at the end";
    EXPECT_EQ(ScrollY(), end);
  }
}

// The dashboard's delete dialog holds the page behind it still and leaves
// its top bars where they stick, after Escape, Cancel, the backdrop and a
// deletion.
TEST_P(PageScrollTest, TheDashboardHoldsStillBehindItsDialogAndKeepsItsBarsOnceItCloses) {
  // The page's script closes the dialog once the deletion is answered; the
  // card goes first.
  HoldsStillAndKeepsItsBars({"/home", "delete-modal", 5, /*leaves=*/false, kFirstCardBelowTheBars,
                             "#delete-modal .modal-action form button", "#delete-modal-confirm",
                             [&](const std::string& opener) {
                               return Eval("!document.querySelector(" + json(opener).dump() +
                                           ")") == "true";
                             }});
}

// So does a call's page with its delete dialog; the deletion leads to the
// dashboard.
TEST_P(PageScrollTest, ACallPageHoldsStillBehindItsDeleteDialogAndKeepsItsBarOnceItCloses) {
  HoldsStillAndKeepsItsBars(
      {"/calls/call-7", "delete-modal-detail", 1, /*leaves=*/true,
       "'main button[onclick*=\"DeleteModalDetail\"]'",
       "#delete-modal-detail .modal-action form button", "#delete-modal-detail-confirm",
       [&](const std::string&) { return !loaded_.empty() && loaded_.back() == base_ + "/home"; }});
}

INSTANTIATE_TEST_SUITE_P(RenderingPaths, PageScrollTest, ::testing::Values("off", "on"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param) == "on" ? "Composited"
                                                                   : "PaintedOnTheCpu";
                         });

}  // namespace
}  // namespace quendra
