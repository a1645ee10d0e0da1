// Which plural form of a translation a count takes, as a catalogue's Plural-Forms header says.
//
// PluralRule::fromHeader() — the rule of a catalogue's header ("nplurals=3; plural=(...);"); a
//                            header without one, or with one this reader can't take, gives the
//                            English rule (form 0 for 1, form 1 otherwise).
// PluralRule::parse()      — the rule of one plural expression in C's syntax over n (the subset
//                            gettext allows: numbers, n, ! * / % + - < > <= >= == != && || ?: and
//                            brackets), or nothing for one it can't read.
// PluralRule::index()      — the form for a count: the expression's value, or 0 when that is not
//                            below nplurals (as gettext does).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace i18n {

class PluralRule {
 public:
  static PluralRule fromHeader(std::string_view header);
  static std::optional<PluralRule> parse(std::string_view expression, unsigned nplurals);

  unsigned index(std::uint64_t n) const;
  unsigned nplurals() const { return nplurals_; }

  // The expression as a tree in one array; node 0 is the root.
  struct Node {
    enum class Op : std::uint8_t { Number, N, Not, Mul, Div, Mod, Add, Sub, Lt, Gt, Le, Ge, Eq, Ne, And, Or, If };
    Op op = Op::Number;
    std::uint64_t value = 0;              // Number
    std::int32_t a = -1, b = -1, c = -1;  // operands, by index
  };

 private:
  std::uint64_t eval(std::int32_t node, std::uint64_t n) const;

  std::vector<Node> nodes_;
  unsigned nplurals_ = 2;
};

}  // namespace i18n
