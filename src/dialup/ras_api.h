// The calls of Windows' dial-up API that the RAS backend makes, as a table, so that a test
// can stand in for them: Wine's are stubs that list nothing and dial nothing.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <ras.h>
#include <raserror.h>

namespace postwick::dialup {

struct RasApi {
    DWORD(WINAPI* enumEntries)(LPCWSTR, LPCWSTR, LPRASENTRYNAMEW, LPDWORD, LPDWORD) = nullptr;
    DWORD(WINAPI* getEntryDialParams)(LPCWSTR, LPRASDIALPARAMSW, LPBOOL) = nullptr;
    DWORD(WINAPI* dial)
    (LPRASDIALEXTENSIONS, LPCWSTR, LPRASDIALPARAMSW, DWORD, LPVOID, LPHRASCONN) = nullptr;
    DWORD(WINAPI* getConnectStatus)(HRASCONN, LPRASCONNSTATUSW) = nullptr;
    DWORD(WINAPI* hangUp)(HRASCONN) = nullptr;
    DWORD(WINAPI* enumConnections)(LPRASCONNW, LPDWORD, LPDWORD) = nullptr;
    DWORD(WINAPI* getErrorString)(UINT, LPWSTR, DWORD) = nullptr;

    // rasapi32.dll's own; every pointer null when it cannot be loaded.
    static RasApi system();
    bool complete() const;
};

}  // namespace postwick::dialup
