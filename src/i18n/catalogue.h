// The message catalogue of the panel's language, built into the program.
//
// Translate()     — the installed locale's translation of a text, or the text itself (no
//                   catalogue, key not present, or an empty translation). Safe for concurrent use.
// TranslatePlural() — the installed locale's form of a plural text for a count, or the English
//                   singular for 1 and plural otherwise (no catalogue, no such entry, an empty form).
// InitLocale()    — asks the panel's settings tool for its default locale and installs it; it
//                   cannot fail: a tool that can't be run or fails gives en_US after an ERROR line.
// installLocale() — installs a simplified locale name (as de_DE) as the one locale of all lookups;
//                   true when a catalogue for it was found.
//
// Installing happens at start-up, before any lookup runs on another thread. The overloads that
// take a FileTree search that tree instead of the built-in catalogues.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "i18n/file_tree.h"

namespace i18n {

std::string Translate(std::string_view text);
std::string TranslatePlural(std::string_view singular, std::string_view plural, std::uint64_t n);

void InitLocale(const std::string& settingsToolPath);
void InitLocale(const std::string& settingsToolPath, FileTree tree);

bool installLocale(std::string_view simplifiedName);
bool installLocale(std::string_view simplifiedName, FileTree tree);

}  // namespace i18n
