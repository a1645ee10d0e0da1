#include "i18n/catalogue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "i18n/catalogue_search.h"
#include "i18n/mo_catalogue.h"
#include "util/log.h"
#include "util/process.h"
#include "util/strings.h"

namespace i18n {

namespace {

constexpr std::string_view kDomain = "trelvik";

// The installed catalogue, or null for a locale without one. Lookups only load the pointer;
// every catalogue ever installed is kept alive, so a lookup that raced with a (start-up only)
// install still reads valid memory.
std::atomic<const MoCatalogue*> gInstalled{nullptr};

struct Keeper {
  std::mutex mu;
  std::vector<std::unique_ptr<const MoCatalogue>> catalogues;
};

Keeper& theKeeper() {
  static Keeper keeper;
  return keeper;
}

const MoCatalogue* keep(MoCatalogue catalogue) {
  Keeper& k = theKeeper();
  std::lock_guard lock(k.mu);
  k.catalogues.push_back(std::make_unique<const MoCatalogue>(std::move(catalogue)));
  return k.catalogues.back().get();
}

}  // namespace

std::string Translate(std::string_view text) {
  const MoCatalogue* catalogue = gInstalled.load(std::memory_order_acquire);
  if (catalogue == nullptr) return std::string(text);
  const std::string* translation = catalogue->find(text);
  if (translation == nullptr || translation->empty()) return std::string(text);
  return *translation;
}

std::string TranslatePlural(std::string_view singular, std::string_view plural, std::uint64_t n) {
  const MoCatalogue* catalogue = gInstalled.load(std::memory_order_acquire);
  if (catalogue != nullptr) {
    const std::string* form = catalogue->findPlural(singular, n);
    if (form != nullptr && !form->empty()) return *form;
  }
  return std::string(n == 1 ? singular : plural);
}

bool installLocale(std::string_view simplifiedName, FileTree tree) {
  const auto found = findCatalogue(tree, simplifiedName, kDomain);
  if (!found) {
    gInstalled.store(nullptr, std::memory_order_release);
    return false;
  }
  // Only MO files are ever built into the program; a PO file could only come from a tree
  // made for a test, and this reader treats it as a catalogue it cannot read: no entries.
  MoCatalogue catalogue = found->format == CatalogueFormat::Mo ? MoCatalogue::parse(found->file->bytes) : MoCatalogue();
  gInstalled.store(keep(std::move(catalogue)), std::memory_order_release);
  return true;
}

bool installLocale(std::string_view simplifiedName) { return installLocale(simplifiedName, builtinCatalogues()); }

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
  installLocale(simplifyLocale(locale), tree);
}

void InitLocale(const std::string& settingsToolPath) { InitLocale(settingsToolPath, builtinCatalogues()); }

}  // namespace i18n
