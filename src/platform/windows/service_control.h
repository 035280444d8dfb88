// What the service code asks of Windows' service control manager, as a table, so that a
// test can stand in for it.
#pragma once

#include <windows.h>

#include "platform/stop_signals.h"

namespace postwick::platform {

struct ServiceControl {
    BOOL(WINAPI* startDispatcher)(const SERVICE_TABLE_ENTRYW*) = StartServiceCtrlDispatcherW;
    SERVICE_STATUS_HANDLE(WINAPI* registerHandler)
    (LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID) = RegisterServiceCtrlHandlerExW;
    BOOL(WINAPI* setStatus)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) = SetServiceStatus;
};

// The one the program uses; a test puts its own in place before anything runs.
ServiceControl& serviceControl();

// The name the service manager knows it by.
inline constexpr const wchar_t* serviceName = L"Postwick";

// While the program runs as the service: its state as the service manager is to see it.
bool runningAsService();
void reportServiceState(DWORD state, DWORD exitCode = NO_ERROR);

// To the StopSignals that listens, as a console's Ctrl+C would be; false when none does.
bool deliverStopRequest(StopRequest request);

}  // namespace postwick::platform
