#include "i18n/mo_catalogue.h"

#include <cstdint>
#include <optional>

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

  // The string that a (length, offset) descriptor at `descriptor` names.
  std::optional<std::string_view> String(std::uint64_t descriptor) const {
    const auto length = Word(descriptor);
    const auto offset = Word(descriptor + 4);
    if (!length || !offset) return std::nullopt;
    if (*offset > bytes_.size() || bytes_.size() - *offset < *length) return std::nullopt;
    std::string_view s = bytes_.substr(*offset, *length);
    // A plural entry stores its forms separated by NUL; the first form is the singular,
    // which is what a lookup without a count matches and gives.
    if (const auto nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
    return s;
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
    catalogue.entries_.emplace(*key, *value);
  }
  return catalogue;
}

const std::string* MoCatalogue::find(std::string_view key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace i18n
