// Every reader of outside JSON refuses nesting beyond the one bound with an
// error, and takes a document at the bound.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/config.h"
#include "stream/realtime_messages.h"

namespace quendra::core {
namespace {

// {"pad": [[...[1]...]]} with `depth` containers in all.
std::string DeepDocument(int depth) {
  return "{\"type\":\"transcript\",\"pad\":" + std::string(depth - 1, '[') + "1" +
         std::string(depth - 1, ']') + "}";
}

struct EntryCase {
  const char* entry;
  int depth;
  bool accepted;
};

// Answers the error text, empty when the document was accepted.
std::string Read(std::string_view entry, const std::string& text) {
  if (entry == "config") return DecodeConfig(text).error;
  if (entry == "realtime message") {
    stream::RealtimeMessage msg;
    std::string err;
    if (!stream::DecodeRealtimeMessage(text, &msg, &err)) return err.empty() ? "?" : err;
    return msg.type == "transcript" ? "" : "type lost";
  }
  std::string err;
  if (!base::Parse(text, &err)) return err.empty() ? "?" : err;
  return "";
}

class OutsideJsonDepth : public ::testing::TestWithParam<EntryCase> {};

TEST_P(OutsideJsonDepth, BoundedWithAClearError) {
  const EntryCase& c = GetParam();
  const std::string err = Read(c.entry, DeepDocument(c.depth));
  if (c.accepted) {
    EXPECT_EQ(err, "") << c.entry << " depth " << c.depth;
  } else {
    EXPECT_EQ(err, "JSON nested deeper than " + std::to_string(base::kMaxJsonDepth) + " levels")
        << c.entry << " depth " << c.depth;
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, OutsideJsonDepth,
                         ::testing::Values(EntryCase{"parse", base::kMaxJsonDepth, true},
                                           EntryCase{"parse", base::kMaxJsonDepth + 1, false},
                                           EntryCase{"config", base::kMaxJsonDepth, true},
                                           EntryCase{"config", 20000, false},
                                           EntryCase{"realtime message", base::kMaxJsonDepth, true},
                                           EntryCase{"realtime message", 20000, false}));

}  // namespace
}  // namespace quendra::core
