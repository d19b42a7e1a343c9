#include "base/trace.h"

#include <gtest/gtest.h>

#include <string>

namespace sim {
namespace {

// A text hashed once must enter the trace exactly as the same characters given each time:
// runs that record a pad's name one way and an exception the other are still compared by hash.
TEST(Trace, TextHashedOnceRecordsAsItsCharacters) {
    const std::string long_text(40, 'x');  // past the cache of known texts
    for (const std::string_view text :
         {std::string_view{}, std::string_view{"PA1"}, std::string_view{"exception entry"},
          std::string_view{"exactly twenty-four char"}, std::string_view{long_text}}) {
        Trace by_characters, by_text;
        by_characters.keep_lines(true);
        by_text.keep_lines(true);
        const Trace::Text hashed{text};
        for (int k = 0; k < 3; ++k) {
            by_characters.record(1000 + k, text, k, 7);
            by_text.record(1000 + k, hashed, k, 7);
        }
        EXPECT_EQ(by_text.hash(), by_characters.hash()) << text;
        EXPECT_EQ(by_text.lines(), by_characters.lines()) << text;
        EXPECT_EQ(by_text.records(), 3u);
    }
}

// Known at compile time, as the core's fixed texts are.
static_assert(Trace::Text{"a"}.hash() == ((0xCBF29CE484222325ULL ^ 'a') * 0x100000001B3ULL));

}  // namespace
}  // namespace sim
