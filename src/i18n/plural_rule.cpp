// A catalogue's plural rule is a small C expression over n, read once when the catalogue is
// installed and evaluated for every count a mail shows. It is read by recursive descent in C's
// order of precedence (?: lowest, then ||, &&, equality, relations, + -, * / %, and the unary !),
// into one array of nodes that eval() walks. The catalogues are built into the program, but the
// reader still treats the text as untrusted: nesting is bounded, so a deep expression can't
// exhaust the stack, nor a long one (its nodes are bounded too), and division by zero gives 0 instead of a fault.
#include "i18n/plural_rule.h"

#include <cctype>
#include <string>

namespace i18n {

namespace {

constexpr int kMaxDepth = 64;
// A long chain (n+n+...+n) nests as deep as it is long; the rules of every language fit in 64.
constexpr std::size_t kMaxNodes = 256;
using Node = PluralRule::Node;
using Op = Node::Op;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The whole text as one expression, or false.
  bool run(std::vector<Node>& nodes) {
    nodes_ = &nodes;
    nodes.emplace_back();  // the root, filled in below
    const std::int32_t root = conditional(0);
    skipSpace();
    if (root < 0 || pos_ != text_.size()) return false;
    nodes[0] = nodes[static_cast<std::size_t>(root)];
    return true;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool take(std::string_view token) {
    skipSpace();
    if (!text_.substr(pos_).starts_with(token)) return false;
    pos_ += token.size();
    return true;
  }
  std::int32_t add(Node node) {
    if (nodes_->size() >= kMaxNodes) return -1;
    nodes_->push_back(node);
    return static_cast<std::int32_t>(nodes_->size() - 1);
  }
  std::int32_t binary(Op op, std::int32_t a, std::int32_t b) {
    if (a < 0 || b < 0) return -1;
    return add(Node{op, 0, a, b, -1});
  }

  std::int32_t conditional(int depth) {
    if (depth > kMaxDepth) return -1;
    const std::int32_t test = logicalOr(depth + 1);
    if (test < 0 || !take("?")) return test;
    const std::int32_t yes = conditional(depth + 1);
    if (yes < 0 || !take(":")) return -1;
    const std::int32_t no = conditional(depth + 1);
    if (no < 0) return -1;
    return add(Node{Op::If, 0, test, yes, no});
  }
  std::int32_t logicalOr(int depth) {
    std::int32_t left = logicalAnd(depth);
    while (left >= 0 && take("||")) left = binary(Op::Or, left, logicalAnd(depth));
    return left;
  }
  std::int32_t logicalAnd(int depth) {
    std::int32_t left = equality(depth);
    while (left >= 0 && take("&&")) left = binary(Op::And, left, equality(depth));
    return left;
  }
  std::int32_t equality(int depth) {
    std::int32_t left = relation(depth);
    while (left >= 0) {
      if (take("==")) {
        left = binary(Op::Eq, left, relation(depth));
      } else if (take("!=")) {
        left = binary(Op::Ne, left, relation(depth));
      } else {
        break;
      }
    }
    return left;
  }
  std::int32_t relation(int depth) {
    std::int32_t left = sum(depth);
    while (left >= 0) {
      if (take("<=")) {
        left = binary(Op::Le, left, sum(depth));
      } else if (take(">=")) {
        left = binary(Op::Ge, left, sum(depth));
      } else if (take("<")) {
        left = binary(Op::Lt, left, sum(depth));
      } else if (take(">")) {
        left = binary(Op::Gt, left, sum(depth));
      } else {
        break;
      }
    }
    return left;
  }
  std::int32_t sum(int depth) {
    std::int32_t left = product(depth);
    while (left >= 0) {
      if (take("+")) {
        left = binary(Op::Add, left, product(depth));
      } else if (take("-")) {
        left = binary(Op::Sub, left, product(depth));
      } else {
        break;
      }
    }
    return left;
  }
  std::int32_t product(int depth) {
    std::int32_t left = unary(depth);
    while (left >= 0) {
      if (take("*")) {
        left = binary(Op::Mul, left, unary(depth));
      } else if (take("/")) {
        left = binary(Op::Div, left, unary(depth));
      } else if (take("%")) {
        left = binary(Op::Mod, left, unary(depth));
      } else {
        break;
      }
    }
    return left;
  }
  std::int32_t unary(int depth) {
    if (depth > kMaxDepth) return -1;
    // "!=" is equality, taken by the caller; a lone "!" negates.
    skipSpace();
    if (pos_ + 1 < text_.size() && text_[pos_] == '!' && text_[pos_ + 1] != '=') {
      ++pos_;
      const std::int32_t operand = unary(depth + 1);
      if (operand < 0) return -1;
      return add(Node{Op::Not, 0, operand, -1, -1});
    }
    return primary(depth);
  }
  std::int32_t primary(int depth) {
    skipSpace();
    if (pos_ >= text_.size()) return -1;
    const char c = text_[pos_];
    if (c == 'n') {
      ++pos_;
      return add(Node{Op::N, 0, -1, -1, -1});
    }
    if (c == '(') {
      ++pos_;
      const std::int32_t inner = conditional(depth + 1);
      if (inner < 0 || !take(")")) return -1;
      return inner;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::uint64_t value = 0;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
        if (value > 1'000'000'000) return -1;  // no rule needs a larger number
        value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
        ++pos_;
      }
      return add(Node{Op::Number, value, -1, -1, -1});
    }
    return -1;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Node>* nodes_ = nullptr;
};

// The value after "name=" in the header's Plural-Forms line, up to the next ';'.
std::optional<std::string_view> field(std::string_view line, std::string_view name) {
  for (std::size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
    // A whole word: "plural=" must not match inside "nplurals=".
    if (at > 0 && std::isalpha(static_cast<unsigned char>(line[at - 1]))) continue;
    std::size_t from = at + name.size();
    while (from < line.size() && line[from] == ' ') ++from;
    if (from >= line.size() || line[from] != '=') continue;
    ++from;
    const std::size_t end = line.find(';', from);
    return line.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
  }
  return std::nullopt;
}

PluralRule english() { return *PluralRule::parse("n != 1", 2); }

}  // namespace

std::optional<PluralRule> PluralRule::parse(std::string_view expression, unsigned nplurals) {
  if (nplurals == 0 || nplurals > 6) return std::nullopt;
  PluralRule rule;
  rule.nplurals_ = nplurals;
  if (!Parser(expression).run(rule.nodes_)) return std::nullopt;
  return rule;
}

PluralRule PluralRule::fromHeader(std::string_view header) {
  constexpr std::string_view kKey = "Plural-Forms:";
  std::size_t at = header.find(kKey);
  if (at != 0) {
    at = header.find(std::string("\n").append(kKey));
    if (at == std::string_view::npos) return english();
    ++at;
  }
  std::string_view line = header.substr(at + kKey.size());
  line = line.substr(0, line.find('\n'));
  const auto count = field(line, "nplurals");
  const auto expression = field(line, "plural");
  if (!count || !expression) return english();
  unsigned nplurals = 0;
  for (const char c : *count) {
    if (c == ' ') continue;
    if (!std::isdigit(static_cast<unsigned char>(c)) || nplurals > 6) return english();
    nplurals = nplurals * 10 + static_cast<unsigned>(c - '0');
  }
  return parse(*expression, nplurals).value_or(english());
}

unsigned PluralRule::index(std::uint64_t n) const {
  const std::uint64_t v = nodes_.empty() ? 0 : eval(0, n);
  return v < nplurals_ ? static_cast<unsigned>(v) : 0;
}

std::uint64_t PluralRule::eval(std::int32_t at, std::uint64_t n) const {
  const Node& node = nodes_[static_cast<std::size_t>(at)];
  const auto a = [&] { return eval(node.a, n); };
  const auto b = [&] { return eval(node.b, n); };
  switch (node.op) {
    case Op::Number: return node.value;
    case Op::N: return n;
    case Op::Not: return a() == 0;
    case Op::Mul: return a() * b();
    case Op::Div: {
      const std::uint64_t d = b();
      return d == 0 ? 0 : a() / d;
    }
    case Op::Mod: {
      const std::uint64_t d = b();
      return d == 0 ? 0 : a() % d;
    }
    case Op::Add: return a() + b();
    case Op::Sub: return a() - b();
    case Op::Lt: return a() < b();
    case Op::Gt: return a() > b();
    case Op::Le: return a() <= b();
    case Op::Ge: return a() >= b();
    case Op::Eq: return a() == b();
    case Op::Ne: return a() != b();
    case Op::And: return a() != 0 && b() != 0;
    case Op::Or: return a() != 0 || b() != 0;
    case Op::If: return a() != 0 ? b() : eval(node.c, n);
  }
  return 0;
}

}  // namespace i18n
