#include "dialup/pppd_backend.h"

#include "dialup/pppd_exit_status.h"

#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace postwick::dialup {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The datagram socket that pppd's up_sdnotify reports to, in the abstract namespace so
// that nothing is left on disk whenever the program ends.
class NotifySocket {
  public:
    NotifySocket() = default;
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool open() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return false;
        // The kernel then tells us who sent each datagram.
        const int on = 1;
        if (::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return false;

        static std::atomic<unsigned> serial = 0;
        std::random_device random;
        name_ = "postwick-ppp-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) +
                "-" + std::to_string(random());

        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (name_.size() + 1 > sizeof address.sun_path) return false;
        std::memcpy(address.sun_path + 1, name_.data(), name_.size());
        // An abstract name is exactly as long as the length says: no NUL at its end.
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
        return ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }

    // How a program finds the socket through $NOTIFY_SOCKET.
    std::string address() const { return "@" + name_; }

    // Whether one of the datagrams waiting says READY=1 and came from `sender`.
    bool readyFrom(pid_t sender) {
        bool ready = false;
        for (;;) {
            char data[4096];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            iovec part{data, sizeof data};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t size = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (size < 0) {
                if (errno == EINTR) continue;
                return ready;
            }
            std::optional<pid_t> from;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred credentials;
                    std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                    from = credentials.pid;
                }
            }
            if (from != sender) continue;
            // Several assignments may come in one datagram, one per line.
            std::string_view rest(data, static_cast<std::size_t>(size));
            while (!rest.empty()) {
                const auto end = rest.find('\n');
                if (rest.substr(0, end) == "READY=1") ready = true;
                rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            }
        }
    }

    void wait(std::chrono::milliseconds bound) {
        pollfd watched{fd_, POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(bound.count()));
    }

  private:
    int fd_ = -1;
    std::string name_;
};

// The environment of the child: ours, with NOTIFY_SOCKET pointing at our socket (never
// at that of a service manager that may have started us).
std::vector<std::string> childEnvironment(const std::string& notifyAddress) {
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::string_view(*entry).starts_with("NOTIFY_SOCKET=")) continue;
        variables.emplace_back(*entry);
    }
    variables.push_back("NOTIFY_SOCKET=" + notifyAddress);
    return variables;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// posix_spawn's result: 0 and the pid, or the error number. A program that cannot be
// run is refused here: where the spawn is a vfork and exec (qemu-user among others), a
// missing program would otherwise start a child that exits 127, read as pppd's own code.
int spawnChild(const fs::path& program, std::vector<std::string> arguments,
               std::vector<std::string> environment, pid_t& pid) {
    if (::access(program.c_str(), X_OK) != 0) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }

    int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0) error = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Our sockets, the listeners among them, must not outlive us in pppd.
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t allSignals;
    sigfillset(&allSignals);
    sigdelset(&allSignals, SIGKILL);
    sigdelset(&allSignals, SIGSTOP);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &noSignals);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &allSignals);
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
    if (error == 0) {
        error = posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    if (error == 0) {
        auto argv = pointersTo(arguments);
        auto envp = pointersTo(environment);
        error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    }

    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// Whether the child has ended, reaping it if so.
bool reaped(pid_t pid, int* status = nullptr) {
    int ignored = 0;
    for (;;) {
        const pid_t result = ::waitpid(pid, status != nullptr ? status : &ignored, WNOHANG);
        if (result == pid) return true;
        if (result == 0) return false;
        if (errno == EINTR) continue;
        return true;  // ECHILD: not ours to wait for any more
    }
}

DialResult exitResult(int status) {
    if (WIFSIGNALED(status)) return PppdBackend::killedBySignalBase + WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    return code == 0 ? PppdBackend::exitedWithoutLink : code;
}

// "90 s", "1.5 s".
std::string secondsText(std::chrono::milliseconds time) {
    const auto count = time.count();
    std::string text = std::to_string(count / 1000);
    if (count % 1000 != 0) {
        std::string fraction = std::to_string(1000 + count % 1000).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

std::optional<unsigned long> readNumber(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);  // "0x1003" or "512"
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return value;
}

}  // namespace

PppdBackend::PppdBackend(PppdSettings settings) : settings_(std::move(settings)) {}

bool PppdBackend::isLeftOut(const std::string& name) {
    if (name.empty() || name.front() == '.') return true;
    if (name.size() >= 2 && name.front() == '#' && name.back() == '#') return true;
    for (std::string_view tail : {"~", ".bak", ".old", ".orig", ".rej", ".swp"}) {
        if (endsWith(name, tail)) return true;
    }
    for (std::string_view infix : {".dpkg-", ".ucf-"}) {
        const auto at = name.rfind(infix);
        if (at != std::string::npos && name.find('.', at + 1) == std::string::npos &&
            at + infix.size() < name.size()) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> PppdBackend::listEntries() {
    std::error_code error;
    fs::directory_iterator entry(settings_.peersDir, error);
    // No peers directory: no dial-up on this machine, which is not a problem.
    if (error == std::errc::no_such_file_or_directory) return {};
    const std::string what = "peers directory " + settings_.peersDir.string();
    if (error) throw std::system_error(error, what);

    std::vector<std::string> names;
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        if (error) throw std::system_error(error, what);
        std::string name = entry->path().filename().string();
        if (isLeftOut(name)) continue;
        std::error_code statError;
        if (!entry->is_regular_file(statError)) continue;  // follows links; a broken one is out
        names.push_back(std::move(name));
    }
    if (error) throw std::system_error(error, what);
    // std::string compares its chars as unsigned: this is byte order.
    std::sort(names.begin(), names.end());
    return names;
}

DialOutcome PppdBackend::dial(const std::string& entry) {
    reapEnded();
    if (interrupted_) return {dialInterrupted, 0};

    NotifySocket notify;
    if (!notify.open()) return {notifySocketFailed, 0};

    pid_t pid = 0;
    const int spawnError = spawnChild(
        settings_.pppd, {settings_.pppd.string(), "call", entry, "nodetach", "up_sdnotify"},
        childEnvironment(notify.address()), pid);
    if (spawnError != 0) return {cannotStart, 0};

    const auto deadline = std::chrono::steady_clock::now() + settings_.dialTimeout;
    for (;;) {
        if (notify.readyFrom(pid)) return {0, keep(pid)};

        // Looked at without reaping, so that what it sent before it ended is read while
        // its pid is still its own.
        siginfo_t ended{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno != EINTR) return {waitFailed, 0};
        } else if (ended.si_pid == pid) {
            const bool wasUp = notify.readyFrom(pid);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            // Up, then dropped at once: still a successful dial, of a line now down.
            if (wasUp) return {0, keep(0)};
            return {exitResult(status), 0};
        }

        if (interrupted_) {
            stop(pid);
            return {dialInterrupted, 0};
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            stop(pid);
            return {dialTimedOut, 0};
        }
        // Short slices: the child's exit and interrupt() have no descriptor to wait on.
        notify.wait(std::min<std::chrono::milliseconds>(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now), 50ms));
    }
}

DialResult PppdBackend::hangUp(ConnectionHandle handle) {
    const auto child = children_.find(handle);
    if (child == children_.end()) return unknownHandle;
    const pid_t pid = child->second;
    children_.erase(child);
    if (pid > 0) stop(pid);
    return 0;
}

bool PppdBackend::remoteAccessUp() {
    std::error_code error;
    for (fs::directory_iterator entry(settings_.netClassDir, error);
         !error && entry != fs::directory_iterator(); entry.increment(error)) {
        const auto type = readNumber(entry->path() / "type");
        const auto flags = readNumber(entry->path() / "flags");
        if (type == ARPHRD_PPP && flags && (*flags & IFF_UP) != 0) return true;
    }
    return false;
}

bool PppdBackend::linkUp(ConnectionHandle handle) {
    const auto child = children_.find(handle);
    if (child == children_.end() || child->second <= 0) return false;
    if (!reaped(child->second)) return true;
    child->second = 0;
    return false;
}

std::string PppdBackend::configurationProblem() {
    if (::access(settings_.pppd.c_str(), X_OK) == 0) return {};
    return "cannot run " + settings_.pppd.string() + ": " + std::strerror(errno) +
           "; nothing will be dialled";
}

std::string PppdBackend::describeFailure(DialResult result) {
    const std::string program = settings_.pppd.filename().string();
    switch (result) {
        case exitedWithoutLink:
            return program + " ended before the link came up";
        case dialTimedOut:
            return "timed out after " + secondsText(settings_.dialTimeout);
        case cannotStart:
            return settings_.pppd.string() + " could not be started";
        case notifySocketFailed:
            return "no socket could be made for " + program + " to report the link on";
        case dialInterrupted:
            return "the dial was stopped as Postwick ends";
        case unknownHandle:
            return "that connection is not one of Postwick's";
        case waitFailed:
            return program + " could not be watched";
        default:
            break;
    }
    if (result > killedBySignalBase && result < killedBySignalBase + 128) {
        const int signal = result - killedBySignalBase;
        return program + " was ended by signal " + std::to_string(signal) + " (" +
               strsignal(signal) + ")";
    }
    if (result > 0 && result < 256) {
        std::string text = program + " exited with status " + std::to_string(result);
        const auto meaning = pppdExitMeaning(result);
        if (!meaning.empty()) text += " (" + std::string(meaning) + ")";
        return text;
    }
    return DialBackend::describeFailure(result);
}

void PppdBackend::stop(pid_t pid) {
    if (reaped(pid)) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + settings_.stopGrace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (reaped(pid)) return;
        std::this_thread::sleep_for(10ms);
    }
    // The whole group, so that a connect script that pppd left behind ends too.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void PppdBackend::reapEnded() {
    // The handle stays, so that a later hang-up of a dropped line still says 0.
    for (auto& [handle, pid] : children_) {
        if (pid > 0 && reaped(pid)) pid = 0;
    }
}

ConnectionHandle PppdBackend::keep(pid_t pid) {
    do {
        lastHandle_ =
            lastHandle_ == std::numeric_limits<ConnectionHandle>::max() ? 1 : lastHandle_ + 1;
    } while (children_.contains(lastHandle_));
    children_[lastHandle_] = pid;
    return lastHandle_;
}

}  // namespace postwick::dialup
