#include "dialup/ras_backend.h"

#include <system_error>

namespace postwick::dialup {
namespace {

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(std::size_t(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1) return {};
    std::wstring out(std::size_t(size - 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    return out;
}

}  // namespace

// What one dial under way has heard from the API's thread.
struct RasBackend::Dialling {
    bool over = false;
    DWORD error = 0;
};

RasBackend::RasBackend(RasApi api, RasSettings settings) : api_(api), settings_(settings) {}

// Connections of ours still up are left up: the idle countdown above ends them, and the
// program's end hangs up through WinInet first.
RasBackend::~RasBackend() = default;

std::string RasBackend::configurationProblem() {
    if (api_.complete()) return {};
    return "the dial-up API (rasapi32.dll) cannot be loaded";
}

std::string RasBackend::describeFailure(DialResult result) {
    wchar_t text[512] = {};
    if (api_.getErrorString &&
        api_.getErrorString(UINT(result), text, DWORD(std::size(text))) == ERROR_SUCCESS && text[0])
        return utf8(text);
    return "error " + std::to_string(result);
}

std::vector<std::string> RasBackend::listEntries() {
    if (!api_.complete()) return {};
    std::vector<RASENTRYNAMEW> entries(1);
    DWORD bytes = 0;
    DWORD count = 0;
    DWORD result = ERROR_BUFFER_TOO_SMALL;
    // The list may grow between the asking and the reading.
    for (int tries = 0; result == ERROR_BUFFER_TOO_SMALL && tries < 4; ++tries) {
        entries[0].dwSize = sizeof(RASENTRYNAMEW);
        bytes = DWORD(entries.size() * sizeof(RASENTRYNAMEW));
        result = api_.enumEntries(nullptr, nullptr, entries.data(), &bytes, &count);
        if (result == ERROR_BUFFER_TOO_SMALL) entries.resize(bytes / sizeof(RASENTRYNAMEW) + 1);
    }
    if (result != ERROR_SUCCESS)
        throw std::system_error(
            int(result), std::generic_category(),
            "the dial-up entries cannot be read: " + describeFailure(DialResult(result)));
    std::vector<std::string> names;
    for (DWORD i = 0; i < count && i < entries.size(); ++i)
        names.push_back(utf8(entries[i].szEntryName));
    return names;
}

std::map<std::wstring, HRASCONN> RasBackend::connections() {
    std::map<std::wstring, HRASCONN> up;
    std::vector<RASCONNW> list(4);
    DWORD bytes = 0;
    DWORD count = 0;
    DWORD result = ERROR_BUFFER_TOO_SMALL;
    for (int tries = 0; result == ERROR_BUFFER_TOO_SMALL && tries < 4; ++tries) {
        list[0].dwSize = sizeof(RASCONNW);
        bytes = DWORD(list.size() * sizeof(RASCONNW));
        result = api_.enumConnections(list.data(), &bytes, &count);
        if (result == ERROR_BUFFER_TOO_SMALL) list.resize(bytes / sizeof(RASCONNW) + 1);
    }
    if (result != ERROR_SUCCESS) return up;
    for (DWORD i = 0; i < count && i < list.size(); ++i) {
        RASCONNSTATUSW status{};
        status.dwSize = sizeof status;
        if (api_.getConnectStatus(list[i].hrasconn, &status) == ERROR_SUCCESS &&
            status.rasconnstate == RASCS_Connected)
            up.emplace(list[i].szEntryName, list[i].hrasconn);
    }
    return up;
}

bool RasBackend::remoteAccessUp() {
    return api_.complete() && !connections().empty();
}

bool RasBackend::linkUp(ConnectionHandle handle) {
    const auto held = held_.find(handle);
    if (held == held_.end()) return false;
    RASCONNSTATUSW status{};
    status.dwSize = sizeof status;
    return api_.getConnectStatus(held->second.connection, &status) == ERROR_SUCCESS &&
           status.rasconnstate == RASCS_Connected;
}

// On the API's own thread: each state the dial passes, and its end.
DWORD WINAPI RasBackend::dialEvent(ULONG_PTR self, DWORD, HRASCONN, UINT, RASCONNSTATE state,
                                   DWORD error, DWORD) {
    auto& backend = *reinterpret_cast<RasBackend*>(self);
    std::lock_guard lock(backend.mutex_);
    if (!backend.dialling_) return 0;
    if (error != 0 || state == RASCS_Connected || state == RASCS_Disconnected) {
        backend.dialling_->over = true;
        backend.dialling_->error = error;
        backend.changed_.notify_all();
        return 0;  // no further events
    }
    return 1;
}

DialOutcome RasBackend::dial(const std::string& entry) {
    if (!api_.complete()) return {ERROR_DLL_NOT_FOUND, 0, configurationProblem()};
    const auto name = wide(entry);
    // Up already, whoever dialled it: not ours to hang up.
    const auto up = connections();
    if (const auto found = up.find(name); found != up.end()) {
        const auto handle = nextHandle_++;
        held_[handle] = Held{found->second, false};
        return {0, handle};
    }

    RASDIALPARAMSW params{};
    params.dwSize = sizeof params;
    wcsncpy(params.szEntryName, name.c_str(), RAS_MaxEntryName);
    BOOL password = FALSE;
    // The user name and password saved with the entry, where there are.
    api_.getEntryDialParams(nullptr, &params, &password);
    params.dwCallbackId = reinterpret_cast<ULONG_PTR>(this);

    Dialling dialling;
    {
        std::lock_guard lock(mutex_);
        if (interrupted_)
            return {ERROR_USER_DISCONNECTION, 0, describeFailure(ERROR_USER_DISCONNECTION)};
        dialling_ = &dialling;
    }
    HRASCONN connection = nullptr;
    const DWORD started = api_.dial(nullptr, nullptr, &params, 2,
                                    reinterpret_cast<void*>(&RasBackend::dialEvent), &connection);
    SecureZeroMemory(params.szPassword, sizeof params.szPassword);
    DWORD error = started;
    if (started == ERROR_SUCCESS) {
        std::unique_lock lock(mutex_);
        const bool over = changed_.wait_for(lock, settings_.dialTimeout,
                                            [&] { return dialling.over || interrupted_; });
        error = !over           ? ERROR_TIMEOUT
                : dialling.over ? dialling.error
                                : DWORD(ERROR_USER_DISCONNECTION);
    }
    {
        std::lock_guard lock(mutex_);
        dialling_ = nullptr;
    }
    // A failed dial leaves a handle that must still be hung up.
    if (error != ERROR_SUCCESS) {
        if (connection) hangUpAndWait(connection);
        return {DialResult(error), 0, describeFailure(DialResult(error))};
    }
    const auto handle = nextHandle_++;
    held_[handle] = Held{connection, true};
    return {0, handle};
}

DialResult RasBackend::hangUpAndWait(HRASCONN connection) {
    const DWORD result = api_.hangUp(connection);
    // The line is not down when RasHangUp returns: it is, once its status is asked in vain.
    const auto deadline = std::chrono::steady_clock::now() + settings_.hangUpTimeout;
    RASCONNSTATUSW status{};
    status.dwSize = sizeof status;
    while (api_.getConnectStatus(connection, &status) != ERROR_INVALID_HANDLE &&
           std::chrono::steady_clock::now() < deadline)
        Sleep(DWORD(settings_.hangUpPoll.count()));
    return DialResult(result);
}

DialResult RasBackend::hangUp(ConnectionHandle handle) {
    const auto held = held_.find(handle);
    if (held == held_.end()) return ERROR_INVALID_HANDLE;
    const auto connection = held->second;
    held_.erase(held);
    if (!connection.ours) return leftUp;
    return hangUpAndWait(connection.connection);
}

void RasBackend::interrupt() {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
}

}  // namespace postwick::dialup
