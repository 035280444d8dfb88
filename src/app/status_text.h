// The one status line of the window, written once after both listeners were opened.
#pragma once

#include <cstdint>
#include <string>

namespace postwick::app {

std::string statusText(bool pop3Listening, bool smtpListening, std::uint16_t pop3Port,
                       std::uint16_t smtpPort);

}  // namespace postwick::app
