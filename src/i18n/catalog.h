// The message catalogue of the panel's language, built into the program.
//
// Translate() — the installed locale's translation of a text, or the text itself.
#pragma once

#include <string>
#include <string_view>

namespace i18n {

std::string Translate(std::string_view text);

}  // namespace i18n
