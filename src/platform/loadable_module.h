// A module of the program's own loaded at run time (the window), so that the headless
// program maps none of what it needs.
#pragma once

#include <string>

namespace postwick::platform {

// The file name of the module called `name`, as the system names such files.
std::string moduleFileName(const std::string& name);
// nullptr, with why, when it cannot be loaded.
void* openModule(const std::string& file, std::string& why);
// nullptr, with why, when the module has no such symbol.
void* moduleSymbol(void* module, const char* symbol, std::string& why);

}  // namespace postwick::platform
