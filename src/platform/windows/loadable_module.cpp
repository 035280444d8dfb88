#include "platform/loadable_module.h"

#include <windows.h>

#include <filesystem>

namespace postwick::platform {
namespace {

std::string lastError() {
    return "error " + std::to_string(GetLastError());
}

}  // namespace

std::string moduleFileName(const std::string& name) {
    return name + ".dll";
}

void* openModule(const std::string& file, std::string& why) {
    HMODULE module = LoadLibraryW(std::filesystem::u8path(file).c_str());
    if (!module) why = lastError();
    return reinterpret_cast<void*>(module);
}

void* moduleSymbol(void* module, const char* symbol, std::string& why) {
    auto found = GetProcAddress(static_cast<HMODULE>(module), symbol);
    if (!found) why = lastError();
    return reinterpret_cast<void*>(found);
}

}  // namespace postwick::platform
