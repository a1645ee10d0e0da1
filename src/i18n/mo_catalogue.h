// The entries of one GNU gettext MO catalogue.
//
// MoCatalogue::Parse() — reads MO bytes of either byte order and major revision 0; a file that
//                      breaks off or points outside itself gives the entries before the fault,
//                      one that does not begin with the magic number (or has another revision) none.
// MoCatalogue::Find()  — the translation stored under a key matched byte for byte, if there is one.
// MoCatalogue::Entries()— every key with its translation (the header under the empty key).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace i18n {

class MoCatalogue {
 public:
  using EntryMap = std::map<std::string, std::string, std::less<>>;

  static MoCatalogue Parse(std::string_view bytes);

  const std::string* Find(std::string_view key) const;
  const EntryMap& Entries() const { return entries_; }

 private:
  EntryMap entries_;
};

}  // namespace i18n
