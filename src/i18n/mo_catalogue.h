// The entries of one GNU gettext MO catalogue.
//
// MoCatalogue::parse() — reads MO bytes of either byte order and major revision 0; a file that
//                      breaks off or points outside itself gives the entries before the fault,
//                      one that does not begin with the magic number (or has another revision) none.
// MoCatalogue::find()  — the translation stored under a key matched byte for byte, if there is one.
// MoCatalogue::findPlural() — the form of a plural entry (stored under its singular) that a
//                      count takes by the catalogue's Plural-Forms, if the entry has that form.
// MoCatalogue::entries()— every key with its translation (the header under the empty key); a
//                      plural entry under its singular, with its first form.
// MoCatalogue::pluralEntries() — every plural entry's forms, under its singular.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/plural_rule.h"

namespace i18n {

class MoCatalogue {
 public:
  using EntryMap = std::map<std::string, std::string, std::less<>>;

  static MoCatalogue parse(std::string_view bytes);

  const std::string* find(std::string_view key) const;
  const std::string* findPlural(std::string_view singular, std::uint64_t n) const;
  const EntryMap& entries() const { return entries_; }
  const std::map<std::string, std::vector<std::string>, std::less<>>& pluralEntries() const { return plurals_; }
  const PluralRule& pluralRule() const { return rule_; }

 private:
  EntryMap entries_;
  std::map<std::string, std::vector<std::string>, std::less<>> plurals_;
  PluralRule rule_ = PluralRule::fromHeader("");
};

}  // namespace i18n
