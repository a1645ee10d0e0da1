// The MO catalogue reader: whatever the bytes, Parse gives entries that Find returns as
// stored, with no NUL in a key or a translation, and a plural rule (the header's expression,
// however deep or long) that picks a form the entry has.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "i18n/mo_catalogue.h"

namespace {

// Keys of the built-in catalogues, so a mutated real catalogue is looked up as the program would.
constexpr std::string_view kKeys[] = {
    "",
    "<service_name> on <hostname> is down",
    "<service_name> on <hostname> has been started",
    "<device> was unmounted from <hostname>",
    "Disk space usage has reached the threshold on <mount_point> mount point on <hostname>",
    "Disk space has been freed up on mount point <mount_point> on <hostname>",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const i18n::MoCatalogue catalogue = i18n::MoCatalogue::parse(input);

  for (const auto& [key, value] : catalogue.entries()) {
    fuzz::Require(key.find('\0') == std::string_view::npos, "a key holds no NUL");
    fuzz::Require(value.find('\0') == std::string_view::npos, "a translation holds no NUL");
    fuzz::Require(key.size() <= size && value.size() <= size, "entries come from the file");
    const std::string* found = catalogue.find(key);
    fuzz::Require(found != nullptr && *found == value, "Find returns the stored translation");
  }
  // Every plural entry's forms, for counts each language's rule treats apart: whatever rule the
  // header gives, the form chosen is one the entry has, or none.
  for (const auto& [singular, forms] : catalogue.pluralEntries()) {
    fuzz::Require(catalogue.pluralRule().nplurals() >= 1, "a rule has a form");
    for (const std::uint64_t n : {0, 1, 2, 5, 11, 21, 101, 1000000}) {
      const std::string* form = catalogue.findPlural(singular, n);
      fuzz::Require(form == nullptr || catalogue.pluralRule().index(n) < forms.size(), "a form the entry has");
    }
  }
  for (const std::string_view key : kKeys) {
    const std::string* found = catalogue.find(key);
    const auto it = catalogue.entries().find(key);
    fuzz::Require((found == nullptr) == (it == catalogue.entries().end()), "Find agrees with the entries");
  }
  // Header, count and the two table offsets take 20 bytes: anything shorter has no entries.
  if (size < 20) fuzz::Require(catalogue.entries().empty(), "a file without a header has no entries");
  return 0;
}
