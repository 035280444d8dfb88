#include "platform/system_service.h"

#include <shlobj.h>
#include <windows.h>

#include <fstream>
#include <iostream>
#include <mutex>

#include "platform/program_path.h"
#include "platform/windows/service_control.h"

namespace postwick::platform {
namespace {

struct Service {
    std::mutex mutex;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    DWORD checkPoint = 0;
    const std::function<int()>* body = nullptr;
    std::filesystem::path log;
    int exitCode = 1;
};
Service service;

std::string lastError(const char* what) {
    return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

// Quoted as CommandLineToArgvW reads them back: backslashes before a quote doubled.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out.push_back(c);
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

DWORD WINAPI control(DWORD request, DWORD, LPVOID, LPVOID) {
    switch (request) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // Drains as SIGTERM does; the program says stop-pending when it begins to.
            deliverStopRequest(StopRequest::stop);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    auto& control = serviceControl();
    {
        std::lock_guard lock(service.mutex);
        service.handle = control.registerHandler(serviceName, platform::control, nullptr);
        if (!service.handle) return;
    }
    reportServiceState(SERVICE_START_PENDING);
    // Standard error to the log while the service runs, and back after. Through the C++
    // stream, which the program writes with: a service has no console, and so no C
    // stderr that could be reopened.
    std::ofstream log;
    std::streambuf* console = nullptr;
    if (!service.log.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(service.log.parent_path(), ignored);
        log.open(service.log, std::ios::app | std::ios::binary);
        if (log) {
            console = std::cerr.rdbuf(log.rdbuf());
            std::cerr.clear();  // a write before, to no console at all, failed it
        }
    }
    service.exitCode = (*service.body)();
    if (console) std::cerr.rdbuf(console);
    reportServiceState(SERVICE_STOPPED,
                       service.exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
    std::lock_guard lock(service.mutex);
    service.handle = nullptr;
}

}  // namespace

ServiceControl& serviceControl() {
    static ServiceControl table;
    return table;
}

bool runningAsService() {
    std::lock_guard lock(service.mutex);
    return service.handle != nullptr;
}

void reportServiceState(DWORD state, DWORD exitCode) {
    std::lock_guard lock(service.mutex);
    if (!service.handle) return;
    auto& status = service.status;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // Stop requests are taken once the relay runs; before, it would have nothing to drain.
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? ++service.checkPoint : 0;
    // The drain bound is the longest a stop takes; the manager waits this long per step.
    status.dwWaitHint = pending ? 30000 : 0;
    serviceControl().setStatus(service.handle, &status);
}

bool installsServices() {
    return true;
}

std::string installService(const std::vector<std::string>& arguments) {
    const auto self = programPath();
    if (!self) return "the program's own path is not known";
    std::wstring command = quoted(self->wstring()) + L" --service";
    for (const auto& argument : arguments)
        command += L" " + quoted(std::filesystem::u8path(argument).wstring());
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!manager) return lastError("OpenSCManager");
    // On demand: it is started once it has its accounts file (sc start Postwick).
    SC_HANDLE created = CreateServiceW(
        manager, serviceName, L"Postwick mail login relay", SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(),
        nullptr, nullptr, L"Tcpip\0\0", L"NT AUTHORITY\\LocalService", nullptr);
    const std::string why = created ? std::string() : lastError("CreateService");
    if (created) CloseServiceHandle(created);
    CloseServiceHandle(manager);
    return why;
}

std::string uninstallService() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return lastError("OpenSCManager");
    SC_HANDLE installed = OpenServiceW(manager, serviceName, SERVICE_STOP | DELETE);
    std::string why = installed ? std::string() : lastError("OpenService");
    if (installed) {
        SERVICE_STATUS status{};
        ControlService(installed, SERVICE_CONTROL_STOP, &status);  // quietly, if it runs
        if (!DeleteService(installed)) why = lastError("DeleteService");
        CloseServiceHandle(installed);
    }
    CloseServiceHandle(manager);
    return why;
}

int runAsService(const std::function<int()>& body, const std::filesystem::path& log) {
    service.body = &body;
    service.log = log;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(serviceName), serviceMain},
                                    {nullptr, nullptr}};
    // Returns once the service has stopped.
    if (!serviceControl().startDispatcher(table)) return 1;
    return service.exitCode;
}

std::optional<std::filesystem::path> sharedDataDirectory() {
    PWSTR folder = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) != S_OK) {
        CoTaskMemFree(folder);
        return std::nullopt;
    }
    std::filesystem::path data(folder);
    CoTaskMemFree(folder);
    return data / "Postwick";
}

}  // namespace postwick::platform
