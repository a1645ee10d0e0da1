#include "i18n/mo_catalogue.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace i18n {

namespace {

constexpr std::uint32_t kMagic = 0x950412de;

// Reads 32-bit words of the file in the byte order its magic number showed; every read is
// checked against the end of the file, so a damaged file can never be read past its end.
class WordReader {
 public:
  WordReader(std::string_view bytes, bool bigEndian) : bytes_(bytes), bigEndian_(bigEndian) {}

  std::optional<std::uint32_t> Word(std::uint64_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + offset);
    if (bigEndian_) {
      return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }

  // The string that a (length, offset) descriptor at `descriptor` names, whole: a plural
  // entry's key and translation hold their forms separated by NUL.
  std::optional<std::string_view> String(std::uint64_t descriptor) const {
    const auto length = Word(descriptor);
    const auto offset = Word(descriptor + 4);
    if (!length || !offset) return std::nullopt;
    if (*offset > bytes_.size() || bytes_.size() - *offset < *length) return std::nullopt;
    return bytes_.substr(*offset, *length);
  }

 private:
  std::string_view bytes_;
  bool bigEndian_;
};

std::optional<bool> byteOrder(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  if (WordReader(bytes, false).Word(0) == kMagic) return false;
  if (WordReader(bytes, true).Word(0) == kMagic) return true;
  return std::nullopt;
}

// The parts of a string separated by NUL.
std::vector<std::string> forms(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    const std::size_t nul = s.find('\0', from);
    out.emplace_back(s.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
    if (nul == std::string_view::npos) return out;
    from = nul + 1;
  }
}

}  // namespace

MoCatalogue MoCatalogue::parse(std::string_view bytes) {
  MoCatalogue catalogue;
  const auto bigEndian = byteOrder(bytes);
  if (!bigEndian) return catalogue;
  const WordReader r(bytes, *bigEndian);

  const auto revision = r.Word(4);
  const auto count = r.Word(8);
  const auto originals = r.Word(12);
  const auto translations = r.Word(16);
  // Minor revisions only add to the format; another major revision is a format we can't read.
  if (!revision || (*revision >> 16) != 0 || !count || !originals || !translations) return catalogue;

  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto key = r.String(*originals + 8 * i);
    const auto value = r.String(*translations + 8 * i);
    if (!key || !value) break;
    // A lookup without a count matches a plural entry by its singular and gives its first form.
    std::vector<std::string> translated = forms(*value);
    const std::string singular = forms(*key).front();
    catalogue.entries_.emplace(singular, translated.front());
    if (key->find('\0') != std::string_view::npos) catalogue.plurals_.emplace(singular, std::move(translated));
  }
  if (const std::string* header = catalogue.find("")) catalogue.rule_ = PluralRule::fromHeader(*header);
  return catalogue;
}

const std::string* MoCatalogue::findPlural(std::string_view singular, std::uint64_t n) const {
  const auto it = plurals_.find(singular);
  if (it == plurals_.end()) return nullptr;
  const unsigned form = rule_.index(n);
  return form < it->second.size() ? &it->second[form] : nullptr;
}

const std::string* MoCatalogue::find(std::string_view key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace i18n
