#include "platform/console_input.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace postwick::platform {

namespace {

std::optional<std::string> readLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const auto got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::optional<std::string> readInputLine() {
    return readLine(0);
}

std::optional<std::string> askHidden(const std::string& prompt, bool& terminal) {
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    terminal = tty >= 0;
    if (!terminal) return std::nullopt;
    [[maybe_unused]] auto written = ::write(tty, prompt.data(), prompt.size());
    termios saved{};
    const bool modes = ::tcgetattr(tty, &saved) == 0;
    if (modes) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    auto line = readLine(tty);
    if (modes) ::tcsetattr(tty, TCSAFLUSH, &saved);
    written = ::write(tty, "\n", 1);
    ::close(tty);
    return line;
}

Readiness waitForSocketOrInput(std::uintptr_t socket, bool watchInput,
                               std::chrono::milliseconds bound) {
    pollfd ready[2] = {{static_cast<int>(socket), POLLIN, 0}, {0, POLLIN, 0}};
    Readiness seen;
    if (::poll(ready, watchInput ? 2 : 1, static_cast<int>(bound.count())) <= 0) return seen;
    seen.socket = ready[0].revents & POLLIN;
    seen.input = watchInput && (ready[1].revents & (POLLIN | POLLHUP));
    return seen;
}

}  // namespace postwick::platform
