/*
 * Checks how the plural rule in a catalogue header turns a count into the index of a translation
 * form. The first test wraps each Plural-Forms value in a small header, builds a PluralRule from
 * it and compares index() with a table, fallbacks to the English rule included. The second calls
 * parse() directly, where a refused expression shows as an empty result instead of a fallback.
 */
#include "i18n/plural_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace i18n {
namespace {

// The n%100 tests take out the teens: 21 gives form 0 and 22 form 1, but 11 and 12 fall through to
// form 2.
constexpr const char* kSlavic =
    "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);";
// Unlike kSlavic, form 0 is for exactly 1, so 21 and 101 give form 2.
constexpr const char* kPolish =
    "nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);";

PluralRule rule(const std::string& forms) {
  return PluralRule::fromHeader("Language: xx\nPlural-Forms: " + forms + "\nContent-Type: text/plain\n");
}

// The forms counts take under the rules of the panel's languages, and under the rules a header
// gives that can't be read or does not fit (the English rule, or form 0 as gettext gives).
TEST(PluralRuleTest, EachLanguagesRuleGivesTheFormOfACount) {
  struct Case {
    const char* name;
    std::string forms;
    std::vector<std::uint64_t> counts;
    std::vector<unsigned> want;
  };
  const std::vector<std::uint64_t> counts{0, 1, 2, 4, 5, 11, 12, 21, 22, 25, 101, 111, 1000000};
  // In the row with every operator, 21 fails !(21-1) and 42<=8, then 21/3>=7 holds and gives 2; 11
  // fails each condition, 11+1<12 included, and gives 5.
  const Case cases[] = {
      {"English and German", "nplurals=2; plural=(n != 1);", counts, {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"French", "nplurals=2; plural=(n > 1);", counts, {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"Japanese", "nplurals=1; plural=0;", counts, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Russian and Ukrainian", kSlavic, counts, {2, 0, 1, 1, 2, 2, 2, 0, 1, 2, 0, 2, 2}},
      {"Polish", kPolish, counts, {2, 0, 1, 1, 2, 2, 2, 2, 1, 2, 2, 2, 2}},
      {"spaces anywhere", " nplurals = 2 ;  plural = ( n!=1 ) ; ", counts, {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"a form past nplurals: form 0", "nplurals=2; plural=n;", {0, 1, 2, 7}, {0, 1, 0, 0}},
      {"division by zero: 0", "nplurals=2; plural=n/0 + n%0;", {0, 5}, {0, 0}},
      {"every operator",
       "nplurals=6; plural=!(n-1) ? 0 : n*2<=8 ? 1 : n/3>=7 ? 2 : n+1<12 ? 3 : n>20 || n==16 ? 4 : 5;",
       {1, 3, 4, 5, 11, 16, 17, 21},
       {0, 1, 1, 3, 5, 4, 5, 2}},
      {"unbalanced bracket: English", "nplurals=2; plural=(n != 1;", counts, {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"unknown name: English", "nplurals=3; plural=x ? 1 : 2;", {1, 2}, {0, 1}},
      {"no nplurals: English", "plural=0;", {1, 2}, {0, 1}},
      {"nplurals 0: English", "nplurals=0; plural=0;", {1, 2}, {0, 1}},
      {"trailing text: English", "nplurals=2; plural=n != 1 n;", {1, 2}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PluralRule r = rule(c.forms);
    ASSERT_EQ(c.counts.size(), c.want.size());
    for (std::size_t i = 0; i < c.counts.size(); ++i) EXPECT_EQ(r.index(c.counts[i]), c.want[i]) << "n=" << c.counts[i];
  }
  EXPECT_EQ(PluralRule::fromHeader("").index(1), 0U) << "no header: English";
  EXPECT_EQ(PluralRule::fromHeader("").index(3), 1U);
}

// A rule from a damaged catalogue can't exhaust the stack, however deep or long it is.
TEST(PluralRuleTest, DeepOrLongExpressionsAreRefused) {
  // The brackets balance, so the depth itself must be the reason for refusal.
  const std::string deep = std::string(100000, '(') + "n" + std::string(100000, ')');
  EXPECT_FALSE(PluralRule::parse(deep, 2).has_value());
  // 100001 operands in a flat chain: a limit on bracket depth alone would let this through.
  std::string chain = "n";
  for (int i = 0; i < 100000; ++i) chain += "+n";
  EXPECT_FALSE(PluralRule::parse(chain, 2).has_value());
  // Unary operators nest without any bracket, so they need a bound as well.
  EXPECT_FALSE(PluralRule::parse(std::string(100000, '!') + "n", 2).has_value());
  EXPECT_TRUE(PluralRule::parse("((((n))))", 2).has_value());
}

}  // namespace
}  // namespace i18n
