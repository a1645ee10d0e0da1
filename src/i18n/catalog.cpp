#include "i18n/catalog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "i18n/catalogue_search.h"
#include "i18n/mo_catalog.h"
#include "util/log.h"
#include "util/process.h"
#include "util/strings.h"

namespace i18n {

namespace {

constexpr std::string_view kDomain = "trelvik";

// The installed catalogue, or null for a locale without one. Lookups only load the pointer;
// every catalogue ever installed is kept alive, so a lookup that raced with a (start-up only)
// install still reads valid memory.
std::atomic<const MoCatalog*> gInstalled{nullptr};

struct Keeper {
  std::mutex mu;
  std::vector<std::unique_ptr<const MoCatalog>> catalogs;
};

Keeper& TheKeeper() {
  static Keeper keeper;
  return keeper;
}

const MoCatalog* Keep(MoCatalog catalog) {
  Keeper& k = TheKeeper();
  std::lock_guard lock(k.mu);
  k.catalogs.push_back(std::make_unique<const MoCatalog>(std::move(catalog)));
  return k.catalogs.back().get();
}

}  // namespace

std::string Translate(std::string_view text) {
  const MoCatalog* catalog = gInstalled.load(std::memory_order_acquire);
  if (catalog == nullptr) return std::string(text);
  const std::string* translation = catalog->Find(text);
  if (translation == nullptr || translation->empty()) return std::string(text);
  return *translation;
}

bool InstallLocale(std::string_view simplifiedName, FileTree tree) {
  const auto found = FindCatalogue(tree, simplifiedName, kDomain);
  if (!found) {
    gInstalled.store(nullptr, std::memory_order_release);
    return false;
  }
  // Only MO files are ever built into the program; a PO file could only come from a tree
  // made for a test, and this reader treats it as a catalogue it cannot read: no entries.
  MoCatalog catalog = found->format == CatalogueFormat::Mo ? MoCatalog::Parse(found->file->bytes) : MoCatalog();
  gInstalled.store(Keep(std::move(catalog)), std::memory_order_release);
  return true;
}

bool InstallLocale(std::string_view simplifiedName) { return InstallLocale(simplifiedName, BuiltinCatalogues()); }

void InitLocale(const std::string& settingsToolPath, FileTree tree) {
  static const std::array<std::string, 2> kArgs = {"--get", "def_locale"};
  std::string locale;
  const auto output = util::RunProgram(settingsToolPath, kArgs);
  if (!output) {
    util::log::Error("Failed to read current locale", {{"error", output.error()}});
    locale = "en_US";
  } else {
    locale = std::string(util::TrimSpace(*output));
    std::replace(locale.begin(), locale.end(), '-', '_');
  }
  util::log::Debug("Locale detected and will be initialized", {{"locale", locale}});
  InstallLocale(SimplifyLocale(locale), tree);
}

void InitLocale(const std::string& settingsToolPath) { InitLocale(settingsToolPath, BuiltinCatalogues()); }

}  // namespace i18n
