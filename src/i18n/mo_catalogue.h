// The entries of one GNU gettext MO catalogue.
//
// MoCatalogue::parse() — reads MO bytes of either byte order and major revision 0; a file that
//                      breaks off or points outside itself gives the entries before the fault,
//                      one that does not begin with the magic number (or has another revision) none.
// MoCatalogue::find()  — the translation stored under a key matched byte for byte, if there is one.
// MoCatalogue::entries()— every key with its translation (the header under the empty key).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace i18n {

class MoCatalogue {
 public:
  using EntryMap = std::map<std::string, std::string, std::less<>>;

  static MoCatalogue parse(std::string_view bytes);

  const std::string* find(std::string_view key) const;
  const EntryMap& entries() const { return entries_; }

 private:
  EntryMap entries_;
};

}  // namespace i18n
