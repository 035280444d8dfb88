#include "platform/console_input.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>

namespace postwick::platform {

namespace {

std::optional<std::string> readLine(HANDLE input) {
    std::string line;
    char c = 0;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(input, &c, 1, &got, nullptr) || got == 0)
            return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A pipe (a script's input) has bytes or has ended; a console has events to read.
bool inputReady(HANDLE input) {
    if (::GetFileType(input) == FILE_TYPE_PIPE) {
        DWORD available = 0;
        if (!::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) return true;
        return available > 0;
    }
    return ::WaitForSingleObject(input, 0) == WAIT_OBJECT_0;
}

}  // namespace

std::optional<std::string> readInputLine() {
    return readLine(::GetStdHandle(STD_INPUT_HANDLE));
}

std::optional<std::string> askHidden(const std::string& prompt, bool& terminal) {
    HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD saved = 0;
    terminal = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
               ::GetConsoleMode(in, &saved);
    std::optional<std::string> line;
    if (terminal) {
        DWORD written = 0;
        ::WriteFile(out, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
        ::SetConsoleMode(in, saved & ~DWORD(ENABLE_ECHO_INPUT));
        line = readLine(in);
        ::SetConsoleMode(in, saved);
        ::WriteFile(out, "\r\n", 2, &written, nullptr);
    }
    if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    return line;
}

// Standard input cannot be waited on with a socket: the socket is polled in slices, the
// input looked at between them.
Readiness waitForSocketOrInput(std::uintptr_t socket, bool watchInput,
                               std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    Readiness seen;
    for (;;) {
        const auto left = std::max<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now())
                .count(),
            0);
        const int slice = static_cast<int>(watchInput ? std::min<long long>(left, 100) : left);
        WSAPOLLFD look{static_cast<SOCKET>(socket), POLLRDNORM, 0};
        if (::WSAPoll(&look, 1, slice) > 0) seen.socket = true;
        if (watchInput && input && inputReady(input)) seen.input = true;
        if (seen.socket || seen.input || std::chrono::steady_clock::now() >= deadline) return seen;
    }
}

}  // namespace postwick::platform
