// The program's UTF-8 as the wide text that Win32 controls show, lines ended as they
// expect them.
#pragma once

#include <string>

namespace postwick::app {

std::wstring wideText(const std::string& text);

}  // namespace postwick::app
