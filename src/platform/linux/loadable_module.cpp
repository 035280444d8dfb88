#include "platform/loadable_module.h"

#include <dlfcn.h>

namespace postwick::platform {

std::string moduleFileName(const std::string& name) {
    return name + ".so";
}

void* openModule(const std::string& file, std::string& why) {
    void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) why = ::dlerror();
    return module;
}

void* moduleSymbol(void* module, const char* symbol, std::string& why) {
    void* found = ::dlsym(module, symbol);
    if (!found) why = ::dlerror();
    return found;
}

}  // namespace postwick::platform
