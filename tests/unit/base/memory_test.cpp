// When a request served on a thread hands freed memory back: after a large
// body, or when its work asked, and never because an earlier request asked.

#include "base/memory.h"

#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quendra::base {
namespace {

TEST(GiveBackAfterRequest, EachRequestAnswersForItsOwnAskOnly) {
  constexpr std::size_t kLarge = 1024 * 1024;
  struct Step {
    const char* what;
    bool asked;  // the request's work called GiveMemoryBackSoon
    std::size_t body;
    bool give_back;
  };
  const Step steps[] = {
      {"small, not asked", false, 100, false},
      {"large body", false, kLarge, true},
      {"asked", true, 0, true},
      {"small after an ask", false, 0, false},
      {"asked with a large body", true, kLarge + 1, true},
      {"small after an ask with a large body", false, 0, false},
      {"just under large", false, kLarge - 1, false},
  };
  // A thread of its own, as the server's workers are: the ask is per thread.
  std::thread worker([&] {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      if (s.asked) GiveMemoryBackSoon();
      EXPECT_EQ(GiveBackAfterRequest(s.body, kLarge), s.give_back);
    }
    EXPECT_FALSE(TakeGiveMemoryBack());
  });
  worker.join();
}

}  // namespace
}  // namespace quendra::base
