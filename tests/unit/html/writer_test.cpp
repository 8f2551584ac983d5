// The streaming writer: value wrappers, script components, child passing,
// buffering, write errors and cancellation.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "html/writer.h"

namespace quendra::html {
namespace {

using ::testing::HasSubstr;

// Renders body into a fresh string through RenderToString and copies the returned Error into *err
// when asked. It returns whatever was written even when the render failed, so cancellation tests
// can check the partial output.
std::string RenderString(ComponentRef body, Error* err = nullptr,
                         const base::ContextPtr& ctx = base::Context::Background()) {
  std::string out;
  Error e = RenderToString(ctx, &out, body);
  if (err != nullptr) *err = e;
  return out;
}

// Records every Write call; fails from the n-th call on when asked to.
class RecordingOutput final : public Output {
 public:
  // fail_from counts the writes that succeed: with fail_from = 1 the first Write is kept and every
  // later one returns a kWrite error. The default -1 never fails.
  explicit RecordingOutput(int fail_from = -1) : fail_from_(fail_from) {}
  Error Write(std::string_view data) override {
    // calls also counts the failing write, so a test can see that the failed write was the last
    // one attempted.
    ++calls;
    if (fail_from_ >= 0 && calls > fail_from_) return Error(Error::Code::kWrite, "broken pipe");
    chunks.emplace_back(data);
    return {};
  }
  std::string All() const {
    std::string s;
    for (const auto& c : chunks) s += c;
    return s;
  }
  // Left public so tests can read the call count and the kept chunks directly.
  int calls = 0;
  std::vector<std::string> chunks;

 private:
  int fail_from_;
};

TEST(Writer, ValueWrappersApplyTheirRules) {
  const std::string name = R"(Ann & "Bo" <x> it's)";
  const std::string out = RenderString([&](Writer& w) {
    w << "<a href=\"" << URL("javascript:alert(1)") << "\" title=\"" << Text(name) << "\">"
      << Text(name) << "</a>";
    w << "<i data-n=\"" << Int(-42) << "\" style=\"" << Style("width: 7%") << "\"></i>";
    w << "<b class=\"" << Classes({"a b", "c", "a b", "<d>"}) << "\"></b>";
    w << "<s hx-vals=\"" << JSONString("it's <\"x\">") << "\"></s>";
  });
  EXPECT_EQ(out,
            "<a href=\"about:invalid#TemplFailedSanitizationURL\" "
            "title=\"Ann &amp; &#34;Bo&#34; &lt;x&gt; it&#39;s\">"
            "Ann &amp; &#34;Bo&#34; &lt;x&gt; it&#39;s</a>"
            "<i data-n=\"-42\" style=\"width: 7%;\"></i>"
            "<b class=\"a b c &lt;d&gt;\"></b>"
            "<s hx-vals=\"&#34;it&#39;s \\u003c\\&#34;x\\&#34;\\u003e&#34;\"></s>");
}

// Each Script pairs a function name with its definition text. kBadName's name fails the name rule,
// so its name() gives a fixed placeholder instead.
constexpr Script kDelete("__templ_showDeleteModalDetail_6759",
                         "function __templ_showDeleteModalDetail_6759(callID){"
                         "window.showDeleteModalDetail(callID);\n}");
constexpr Script kCancel("__templ_cancelProcessing_118c",
                         "function __templ_cancelProcessing_118c(callID){"
                         "window.cancelProcessing(callID);\n}");
constexpr Script kBadName("alert(1)", "function x(){}");

// Enter is checked first, so a cancelled or failed render stops before this component writes
// anything. ScriptDefinitions writes the definition only the first time within a render, which
// puts it ahead of the first button.
void DeleteButton(Writer& w, std::string_view id) {
  if (!w.Enter()) return;
  w.ScriptDefinitions({&kDelete});
  w << "<button onclick=\"" << ScriptCall(kDelete, id) << "\">Delete</button>";
}

// The first id's quote passes through two rules: JSON string escaping turns it into \", and HTML
// escaping then turns that quote into &#34;.
TEST(Writer, ScriptDefinitionWrittenOncePerRenderBeforeFirstUse) {
  auto page = [](Writer& w) {
    DeleteButton(w, "a\"1");
    DeleteButton(w, "b2");
  };
  const std::string want =
      "<script>function __templ_showDeleteModalDetail_6759(callID){"
      "window.showDeleteModalDetail(callID);\n}</script>"
      "<button onclick=\"__templ_showDeleteModalDetail_6759(&#34;a\\&#34;1&#34;)\">Delete</button>"
      "<button onclick=\"__templ_showDeleteModalDetail_6759(&#34;b2&#34;)\">Delete</button>";
  EXPECT_EQ(RenderString(page), want);
  // Each top-level render starts with an empty set.
  EXPECT_EQ(RenderString(page), want);
}

// A definition already written in this render is skipped, and each new one gets its own script
// element. The second call therefore writes only kCancel, and the third writes nothing.
TEST(Writer, ScriptsPassedTogetherShareOneElement) {
  const std::string out = RenderString([](Writer& w) {
    w.ScriptDefinitions({&kDelete});
    w.ScriptDefinitions({&kDelete, &kCancel});
    w.ScriptDefinitions({&kDelete, &kCancel});
  });
  EXPECT_EQ(out,
            "<script>function __templ_showDeleteModalDetail_6759(callID){"
            "window.showDeleteModalDetail(callID);\n}</script>"
            "<script>function __templ_cancelProcessing_118c(callID){"
            "window.cancelProcessing(callID);\n}</script>");
}

// InlineCall gives the bare JavaScript call with JSON-encoded arguments and no HTML escaping.
// ScriptCall written through the writer gives the same call HTML-escaped, ready for an attribute.
TEST(Writer, ScriptCallForms) {
  EXPECT_EQ(kBadName.name(), "__templ_invalid_js_function_name");
  EXPECT_EQ(InlineCall(kCancel, {"id<1>", 7}),
            "__templ_cancelProcessing_118c(\"id\\u003c1\\u003e\",7)");
  const std::string out = RenderString([](Writer& w) { w << ScriptCall(kCancel, "x", 12, "y"); });
  EXPECT_EQ(out, "__templ_cancelProcessing_118c(&#34;x&#34;,12,&#34;y&#34;)");
}

// TakeChild returns the child set by WithChild, or an empty component that renders nothing when no
// child was set.
void Shell(Writer& w) {
  if (!w.Enter()) return;
  ComponentRef child = w.TakeChild();
  w << "<body>";
  child(w);
  w << "</body>";
}

// nested_saw_child starts true, so the test passes only if the content's own TakeChild returns an
// empty ref. A child is handed down one level only.
TEST(Writer, LayoutTakesTheChildAndNestedComponentsSeeNone) {
  bool nested_saw_child = true;
  auto content = [&](Writer& w) {
    w << "<main>";
    nested_saw_child = static_cast<bool>(w.TakeChild());
    w << "</main>";
  };
  const std::string out = RenderString([&](Writer& w) { w.WithChild(content, Shell); });
  EXPECT_EQ(out, "<body><main></main></body>");
  EXPECT_FALSE(nested_saw_child);
  // Without a child the shell renders an empty child.
  EXPECT_EQ(RenderString([](Writer& w) { Shell(w); }), "<body></body>");
}

// 2000 rows of at least 10 bytes each ("<li>0</li>") exceed 4096 bytes, so the render needs
// several writes. Every write except the last carries exactly one full buffer, and joining all the
// chunks reproduces the text byte for byte.
TEST(Writer, BuffersIn4096ByteChunksAndKeepsEveryByte) {
  RecordingOutput out;
  std::string expected;
  Error e = Render(base::Context::Background(), out, [&](Writer& w) {
    for (int i = 0; i < 2000; ++i) {
      w << "<li>" << Int(i) << "</li>";
      expected += "<li>" + std::to_string(i) + "</li>";
    }
  });
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(out.All(), expected);
  ASSERT_GT(out.chunks.size(), 1u);
  for (std::size_t i = 0; i + 1 < out.chunks.size(); ++i) EXPECT_EQ(out.chunks[i].size(), 4096u);
}

// Output is flushed once at the end, so a render under 4096 bytes reaches the Output in a single
// Write.
TEST(Writer, SmallRenderIsOneWrite) {
  RecordingOutput out;
  ASSERT_FALSE(Render(base::Context::Background(), out,
                      [](Writer& w) { w << "<p>" << Text("x") << "</p>"; }));
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.All(), "<p>x</p>");
}

// With fail_from 1 the first full buffer is kept and the second flush fails. After that Enter
// returns false, so the loop stops early, and Render returns the write error with its code and
// message unchanged.
TEST(Writer, WriteErrorStopsTheRenderAndIsReturned) {
  RecordingOutput out(/*fail_from=*/1);
  int components_run = 0;
  Error e = Render(base::Context::Background(), out, [&](Writer& w) {
    for (int i = 0; i < 5000; ++i) {
      if (!w.Enter()) break;
      ++components_run;
      w << "<li>" << Text("row") << "</li>";
    }
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.code(), Error::Code::kWrite);
  EXPECT_EQ(e.message(), "broken pipe");
  EXPECT_EQ(out.calls, 2);  // the failed write is the last one
  EXPECT_EQ(out.chunks.size(), 1u);
  EXPECT_LT(components_run, 5000);
}

// The context is checked before anything is written. An already-cancelled context therefore yields
// kCanceled with "context canceled" and no Write call at all.
TEST(Writer, CancelledBeforeRenderWritesNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  RecordingOutput out;
  Error e = Render(ctx, out, [](Writer& w) { w << "<p>never</p>"; });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.code(), Error::Code::kCanceled);
  EXPECT_EQ(e.message(), "context canceled");
  EXPECT_EQ(out.calls, 0);
}

// stop() runs after component 1 has written its paragraph. The next Enter sees the cancellation,
// so components 0 and 1 appear and component 2 never runs.
TEST(Writer, CancellationStopsAtTheNextComponent) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<int> rendered;
  Error e;
  const std::string out = RenderString(
      [&, stop = cancel](Writer& w) {
        for (int i = 0; i < 5; ++i) {
          if (!w.Enter()) return;
          rendered.push_back(i);
          w << "<p>" << Int(i) << "</p>";
          if (i == 1) stop();
        }
      },
      &e, ctx);
  EXPECT_EQ(e.code(), Error::Code::kCanceled);
  EXPECT_EQ(rendered, (std::vector<int>{0, 1}));
  EXPECT_EQ(out, "<p>0</p><p>1</p>");  // what was written before is still delivered
}

// Now returns the instant passed in the render options, not the clock, so output that depends on
// time can be fixed in tests.
TEST(Writer, NowComesFromTheOptions) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  std::string out;
  std::chrono::system_clock::time_point seen;
  RenderToString(base::Context::Background(), &out, [&](Writer& w) { seen = w.Now(); }, {.now = t});
  EXPECT_EQ(seen, t);
}

// Component keeps its own copy of the lambda and the captured title. It therefore still renders
// after title's scope has ended, and it can render twice. Both renders append to the same string
// through separate StringOutputs.
TEST(Writer, OwningComponentRendersItsBoundArguments) {
  Component c;
  {
    std::string title = "<T>";
    c = Component([title](Writer& w) { w << "<h1>" << Text(title) << "</h1>"; });
  }
  std::string out;
  ASSERT_FALSE(c.Render(base::Context::Background(), *std::make_unique<StringOutput>(&out)));
  ASSERT_FALSE(c.Render(base::Context::Background(), *std::make_unique<StringOutput>(&out)));
  EXPECT_EQ(out, "<h1>&lt;T&gt;</h1><h1>&lt;T&gt;</h1>");
}

// Each thread renders its own numbered rows 50 times. State shared between concurrent renders
// would show up as a missing or repeated script element or as another thread's rows, and any such
// mismatch is counted in bad.
TEST(Writer, ConcurrentRendersDoNotShareState) {
  constexpr int kThreads = 8;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      for (int round = 0; round < 50; ++round) {
        std::string expected;
        std::string out;
        RenderToString(base::Context::Background(), &out, [&](Writer& w) {
          for (int i = 0; i < 300; ++i) {
            w.ScriptDefinitions({&kDelete});
            w << "<p>" << Int(t * 1000 + i) << "</p>";
          }
        });
        // Although ScriptDefinitions is called on every row, the definition appears once per
        // render, before the first row.
        expected = "<script>" + std::string(kDelete.text()) + "</script>";
        for (int i = 0; i < 300; ++i) expected += "<p>" + std::to_string(t * 1000 + i) + "</p>";
        if (out != expected) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quendra::html
