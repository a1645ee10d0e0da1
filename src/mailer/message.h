// The bytes of one alert message: seven header lines and the body.
//
// formatMessageDate() — "05 Mar 24 15:07 CET"; a zone without a name of letters shows as "+0300".
// buildMessage()      — From, To, Subject (one UTF-8 Base64 encoded word), Date, X-Mailer,
//                       Content-Type and Content-Transfer-Encoding, a blank line, then the body.
#pragma once

#include <string>
#include <string_view>

#include "util/time.h"

namespace mailer {

std::string formatMessageDate(const util::LocalTime& t);

std::string buildMessage(std::string_view sender, std::string_view recipient, std::string_view subject,
                         std::string_view body, const util::LocalTime& date);

}  // namespace mailer
