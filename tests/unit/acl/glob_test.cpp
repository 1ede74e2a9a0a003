/*
 * Checks how LabelGlob compiles and matches patterns, using a table of pattern and label pairs
 * plus one pattern it must refuse. Every pattern in the table must compile. A match must cover the
 * whole label and must agree in case.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/acl/glob.h"

namespace korvi::platform::acl {
namespace {

// In this table a star matches any run of characters, including an empty one ("pane-*" matches
// "pane-"), and a doubled star acts as a single star. A "?" matches only a literal "?", and "[a]"
// does not match "a". A trailing star still lets a repeated suffix match, as "*-host" does on
// "main-host-host".
TEST(LabelGlob, MatchesTheWholeLabelCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  for (const auto& c : std::vector<Case>{
           {"main", "main", true},
           {"main", "main-host", false},
           {"main", "Main", false},
           {"main", "xmain", false},
           {"main-host", "main-host", true},
           {"main-host", "main-host2", false},
           {"pane-*", "pane-x", true},
           {"pane-*", "pane-", true},
           {"pane-*", "pane", false},
           {"pane-*", "PANE-x", false},
           {"pane-*", "xpane-x", false},
           {"*", "", true},
           {"*", "anything", true},
           {"a*b*c", "abc", true},
           {"a*b*c", "aXbYbZc", true},
           {"a*b*c", "aXbYc-", false},
           {"*-host", "main-host-host", true},
           {"a**b", "ab", true},
           {"?", "?", true},
           {"?", "x", false},
           {"[a]", "a", false},
       }) {
    auto glob = LabelGlob::compile(c.pattern);
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
}

// An empty pattern gives no glob at all, while "*" compiles and even matches the empty label.
TEST(LabelGlob, EmptyPatternIsRefused) {
  EXPECT_FALSE(LabelGlob::compile(""));
}

}  // namespace
}  // namespace korvi::platform::acl
