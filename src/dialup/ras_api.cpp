#include "dialup/ras_api.h"

namespace postwick::dialup {
namespace {

template <typename Function>
void load(HMODULE module, const char* name, Function& into) {
    into = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

// Loaded when first asked for, so that a system without it still starts: it relays
// without dialling.
RasApi RasApi::system() {
    RasApi api;
    HMODULE module = LoadLibraryW(L"rasapi32.dll");
    if (!module) return api;
    load(module, "RasEnumEntriesW", api.enumEntries);
    load(module, "RasGetEntryDialParamsW", api.getEntryDialParams);
    load(module, "RasDialW", api.dial);
    load(module, "RasGetConnectStatusW", api.getConnectStatus);
    load(module, "RasHangUpW", api.hangUp);
    load(module, "RasEnumConnectionsW", api.enumConnections);
    load(module, "RasGetErrorStringW", api.getErrorString);
    return api;
}

bool RasApi::complete() const {
    return enumEntries && getEntryDialParams && dial && getConnectStatus && hangUp &&
           enumConnections && getErrorString;
}

}  // namespace postwick::dialup
