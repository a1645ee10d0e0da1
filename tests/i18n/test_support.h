// Helpers shared by the localisation tests.
//
// MoEntry/BuildMo() — MO bytes for a list of entries, in either byte order, laid out as msgfmt
//                     does: header, key table, translation table, keys, then translations.
// TempDir, LogCapture, ReadFile() and AlertTexts() (the keys of every catalogue) come from
// tests/support.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "support/alert_texts.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace i18n::testing {

// Shared with every test program (tests/support).
using test_support::AlertTexts;
using test_support::LogCapture;
using test_support::PluralTexts;
using test_support::ReadFile;
using test_support::TempDir;

struct MoEntry {
  std::string key;
  std::string value;
};

inline std::string BuildMo(const std::vector<MoEntry>& entries, std::endian order, std::uint32_t revision = 0,
                           std::uint32_t magic = 0x950412de) {
  std::string out;
  const auto put = [&out, order](std::uint32_t w) {
    for (int i = 0; i < 4; ++i) {
      const int shift = order == std::endian::big ? 24 - 8 * i : 8 * i;
      out += static_cast<char>((w >> shift) & 0xFF);
    }
  };
  const auto n = static_cast<std::uint32_t>(entries.size());
  const std::uint32_t keyTable = 28;
  const std::uint32_t valueTable = keyTable + 8 * n;
  std::uint32_t next = valueTable + 8 * n;
  put(magic);
  put(revision);
  put(n);
  put(keyTable);
  put(valueTable);
  put(0);     // no hash table
  put(next);  // where it would start
  std::string strings;
  std::vector<std::uint32_t> keyDesc, valueDesc;
  for (const auto& e : entries) {
    keyDesc.push_back(static_cast<std::uint32_t>(e.key.size()));
    keyDesc.push_back(next);
    next += static_cast<std::uint32_t>(e.key.size()) + 1;
    strings += e.key;
    strings += '\0';
  }
  for (const auto& e : entries) {
    valueDesc.push_back(static_cast<std::uint32_t>(e.value.size()));
    valueDesc.push_back(next);
    next += static_cast<std::uint32_t>(e.value.size()) + 1;
    strings += e.value;
    strings += '\0';
  }
  for (auto w : keyDesc) put(w);
  for (auto w : valueDesc) put(w);
  return out + strings;
}

}  // namespace i18n::testing
