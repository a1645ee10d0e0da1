/*
 * Runs InitLocale against small shell scripts that stand in for the settings tool, then checks
 * which catalogue got installed and what was logged. The catalogues come from FixtureTree, whose
 * key "which" translates to the locale's own name, so one Translate call tells which one is
 * active. The remaining tests fix what Translate does with missing or empty entries and under
 * concurrent lookups. The installed catalogue carries over from one call to the next, so the tests
 * install or initialise before they translate.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "i18n/catalogue.h"
#include "i18n/test_support.h"
#include "util/log.h"

namespace i18n {
namespace {

using testing::AlertTexts;
using testing::BuildMo;
using testing::LogCapture;
using testing::TempDir;

const std::string kDown = test_support::kNonworkTexts.subject;
const std::string kDownBody = test_support::kNonworkTexts.body;

// Catalogues that say which of them is installed: the key "which" translates to the locale.
struct FixtureTree {
  FixtureTree() {
    // The English catalogue maps the text to itself, so only "which" shows whether it is installed
    // or no catalogue is.
    Add("en_US", {{"which", "en_US"}, {kDown, kDown}});
    Add("de_DE", {{"which", "de_DE"},
                  {kDown, "<service_name> auf <hostname> ist ausgefallen"},
                  {kDownBody, "Der Dienst <service_name> auf <hostname> ist ausgefallen.\r\nEntdeckt am <datetime>."},
                  {"Not translated yet", ""},
                  {"100% done", "100 % erledigt"}});
    Add("pt_BR", {{"which", "pt_BR"}});
    Add("pt_PT", {{"which", "pt_PT"}});
    // Add appends to both vectors together, so equal indexes belong to the same locale.
    for (std::size_t i = 0; i < paths.size(); ++i) files.push_back({paths[i], bytes[i]});
  }
  // `entries` is taken by value because the header is inserted into it, under the empty key and
  // ahead of the rest.
  void Add(const std::string& locale, std::vector<testing::MoEntry> entries) {
    entries.insert(entries.begin(), {"", "Language: " + locale + "\n"});
    paths.push_back("locale/" + locale + "/LC_MESSAGES/trelvik.mo");
    bytes.push_back(BuildMo(entries, std::endian::little));
  }
  std::vector<std::string> paths, bytes;
  std::vector<EmbeddedFile> files;
};

// Builds the expected log line with the logger's own formatValue, so its quoting need not be
// repeated in the tables.
std::string Debug(const std::string& locale) {
  return "level=DEBUG msg=\"Locale detected and will be initialized\" locale=" + util::log::formatValue(locale);
}
std::string Error(const std::string& error) {
  return "level=ERROR msg=\"Failed to read current locale\" error=" + util::log::formatValue(error);
}

TEST(InitLocaleTest, InstallsTheLocaleThatTheToolPrints) {
  const FixtureTree tree;
  // The log shows the tool's output trimmed and with "_" for "-", but with its suffix still on;
  // the suffix is dropped only for the search. Output that matches no catalogue is not an error:
  // the value is logged and texts stay as they are.
  const struct {
    const char* output;
    const char* logged;
    const char* installed;  // what "which" translates to: the locale or, with no catalogue, itself
  } cases[] = {
      {"de-DE\n", "de_DE", "de_DE"},
      {"de_DE", "de_DE", "de_DE"},
      {"  de_DE.UTF-8 \n", "de_DE.UTF_8", "de_DE"},  // every "-" becomes "_", the suffix too
      {"de_DE@euro\n", "de_DE@euro", "de_DE"},
      {"pt_BR\n", "pt_BR", "pt_BR"},
      {"pt-PT\n", "pt_PT", "pt_PT"},
      {"en_US\n", "en_US", "en_US"},
      {"pt\n", "pt", "which"},
      {"de_AT\n", "de_AT", "which"},
      {"de_de\n", "de_de", "which"},
      {"cs_CZ\n", "cs_CZ", "which"},
      {"", "", "which"},
      {"\n", "", "which"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A new capture for each case, so the single expected line cannot come from an earlier run.
    LogCapture log;
    // The output serves as printf's format inside single quotes, so a case must not contain "%", a
    // backslash or a single quote.
    InitLocale(dir.WriteScript("settings", std::string("printf '") + c.output + "'\n"), tree.files);
    // The cases from "pt" on follow one that installed en_US, so getting "which" back also shows
    // that the old catalogue was dropped.
    EXPECT_EQ(Translate("which"), c.installed) << '"' << c.output << '"';
    EXPECT_EQ(log.Lines(), std::vector<std::string>{Debug(c.logged)}) << '"' << c.output << '"';
  }
}

TEST(InitLocaleTest, FailingToolGivesEnglishAfterAnError) {
  const FixtureTree tree;
  TempDir dir;
  const std::string missing = dir.path() + "/missing";
  // Both scripts print a valid locale before they fail, which shows that the output of a failed
  // tool is ignored. In the second, $$ is the shell's own process, so it dies by the signal and
  // has no exit status.
  const struct {
    std::string tool;
    std::string error;
  } cases[] = {
      {dir.WriteScript("status1", "echo de_DE\nexit 1\n"), "exit status 1"},
      {dir.WriteScript("killed", "echo de_DE\nkill -KILL $$\n"), "signal: killed"},
      {missing, "fork/exec " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    // Installing German first makes sure that the English result comes from InitLocale and is not
    // left over. It happens before the capture starts, so it cannot add to the lines compared.
    installLocale("de_DE", tree.files);
    LogCapture log;
    InitLocale(c.tool, tree.files);
    EXPECT_EQ(Translate("which"), "en_US") << c.tool;
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{Error(c.error), Debug("en_US")})) << c.tool;
  }
}

TEST(InitLocaleTest, StandardErrorOfTheToolIsNotLogged) {
  const FixtureTree tree;
  TempDir dir;
  LogCapture log;
  InitLocale(dir.WriteScript("settings", "echo 'settings: warning' >&2\necho de_DE\n"), tree.files);
  EXPECT_EQ(Translate("which"), "de_DE");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{Debug("de_DE")});
}

TEST(TranslateTest, GivesTheTranslationOrTheTextItself) {
  const FixtureTree tree;
  ASSERT_TRUE(installLocale("de_DE", tree.files));
  EXPECT_EQ(Translate(kDown), "<service_name> auf <hostname> ist ausgefallen");
  EXPECT_EQ(Translate(kDownBody),
            "Der Dienst <service_name> auf <hostname> ist ausgefallen.\r\nEntdeckt am <datetime>.");
  // Texts are looked up as plain strings; a "%" in them, here or in the "%s" below, has no
  // formatting effect.
  EXPECT_EQ(Translate("100% done"), "100 % erledigt");
  // Empty translation, unknown text, and a text that differs from a key only by its line break.
  EXPECT_EQ(Translate("Not translated yet"), "Not translated yet");
  EXPECT_EQ(Translate("Not in the catalogue <hostname> %s"), "Not in the catalogue <hostname> %s");
  const std::string lfOnly =
      "The <service_name> service on host <hostname> is down.\nThe problem was discovered on <datetime>.";
  EXPECT_EQ(Translate(lfOnly), lfOnly);

  // A failed install also removes the catalogue that was active: the German text from above is no
  // longer given.
  EXPECT_FALSE(installLocale("cs_CZ", tree.files));
  EXPECT_EQ(Translate(kDown), kDown);
  EXPECT_EQ(Translate("which"), "which");
}

TEST(TranslateTest, ConcurrentLookupsSeeTheInstalledCatalogue) {
  const FixtureTree tree;
  ASSERT_TRUE(installLocale("de_DE", tree.files));
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread writes only its own element of `wrong`, so the counters need no lock. `t` is
    // captured by value because the loop goes on changing it.
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        if (Translate(kDown) != "<service_name> auf <hostname> ist ausgefallen") ++wrong[t];
        if (Translate("unknown") != "unknown") ++wrong[t];
      }
    });
  }
  // The results may be read, and `wrong` may go out of scope, only after every thread has been
  // joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(InitLocaleTest, BuiltinCataloguesServeTheToolsLocale) {
  if (findFile(builtinCatalogues(), "locale/de_DE/LC_MESSAGES/trelvik.mo") == nullptr) {
    GTEST_SKIP() << "no German catalogue built in";
  }
  TempDir dir;
  LogCapture log;
  // The tree argument is left out, so the built-in catalogues are searched. The doubled backslash
  // hands printf a literal \n to expand.
  InitLocale(dir.WriteScript("settings", "printf 'de-DE\\n'\n"));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{Debug("de_DE")});
  for (const auto& text : AlertTexts()) EXPECT_NE(Translate(text), text) << text;

  // With the tool missing, the locale falls back to en_US, so the texts must come back unchanged
  // after the German run.
  InitLocale(dir.path() + "/missing");
  for (const auto& text : AlertTexts()) EXPECT_EQ(Translate(text), text) << text;
}

}  // namespace
}  // namespace i18n
