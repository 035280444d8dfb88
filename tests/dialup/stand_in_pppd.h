// A stand-in for pppd that speaks the backend's contract: a Python script that records
// how it was started, then reports the link up on $NOTIFY_SOCKET, or exits, or hangs.
// Written into a temporary directory of its own; usable by any test that needs a dial.
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace postwick::dialup::fakes {

// A directory that is removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "postwick-dialup-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::optional<std::string> readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeWhole(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// True when this process has no child left, running or unreaped.
inline bool noChildrenLeft() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// True once the process has exited (a zombie not yet reaped counts) or is gone.
inline bool hasExited(pid_t pid) {
    const auto text = readWhole("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

class StandInPppd {
  public:
    enum class Mode {
        up,              // reports the link up, then waits; SIGTERM ends it with status 5
        upStubborn,      // reports the link up, then ignores SIGTERM
        upThenDrop,      // reports the link up and exits with status 16 at once
        exit,            // exits with the given status without reporting anything
        killedBySignal,  // ends itself with SIGUSR1
        hang,            // never reports; SIGTERM ends it
        hangStubborn,    // never reports and ignores SIGTERM
        readyFromOther,  // a process of its own reports the link up; it never does
        upWhenReleased,  // as up, once the test has called release()
    };

    StandInPppd(const std::filesystem::path& dir, Mode mode, int status = 0)
        : program_(dir / "pppd"), record_(dir / "record") {
        writeWhole(program_, script(mode, status));
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }

    const std::filesystem::path& program() const { return program_; }

    // Its argument vector, argv[0] included; empty until it has run.
    std::vector<std::string> arguments() const {
        std::vector<std::string> result;
        const auto text = readWhole(record_.string() + ".args");
        if (!text) return result;
        std::string::size_type start = 0;
        for (;;) {
            const auto end = text->find('\0', start);
            result.push_back(text->substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return result;
    }
    // The descriptors above 2 that it found open.
    std::string openDescriptors() const {
        return readWhole(record_.string() + ".fds").value_or("?");
    }
    std::string notifySocket() const { return readWhole(record_.string() + ".env").value_or(""); }
    bool gotSigterm() const { return std::filesystem::exists(record_.string() + ".term"); }
    // How many times it was started.
    int starts() const {
        const auto text = readWhole(record_.string() + ".starts").value_or("");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    // The process ids of its starts, in order.
    std::vector<pid_t> pids() const {
        std::istringstream text(readWhole(record_.string() + ".starts").value_or(""));
        std::vector<pid_t> result;
        for (pid_t pid = 0; text >> pid;) result.push_back(pid);
        return result;
    }
    // Lets an upWhenReleased stand-in report the link up.
    void release() const { writeWhole(record_.string() + ".release", ""); }

    static constexpr const char* python = "/usr/bin/python3";

  private:
    static std::string script(Mode mode, int status) {
        const char* names[] = {"up",
                               "up-stubborn",
                               "up-then-drop",
                               "exit",
                               "signal",
                               "hang",
                               "hang-stubborn",
                               "ready-from-other",
                               "up-when-released"};
        std::ostringstream text;
        text << "#!" << python << "\n"
             << "MODE = '" << names[static_cast<int>(mode)] << "'\n"
             << "STATUS = " << status << "\n";
        text << R"(RECORD = __file__.rsplit('/', 1)[0] + '/record'
import os, signal, socket, sys, time

def put(suffix, data):
    with open(RECORD + suffix + '.tmp', 'wb') as f:
        f.write(data)
    os.rename(RECORD + suffix + '.tmp', RECORD + suffix)

def on_term(signum, frame):
    put('.term', b'')
    sys.exit(5)

signal.signal(signal.SIGTERM, signal.SIG_IGN if MODE.endswith('stubborn') else on_term)
with open(RECORD + '.starts', 'a') as f:
    f.write(str(os.getpid()) + '\n')

fds = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
        fds.append(str(fd))
    except OSError:
        pass
put('.fds', ' '.join(fds).encode())
put('.env', os.environb.get(b'NOTIFY_SOCKET', b''))
put('.args', b'\0'.join(os.fsencode(a) for a in sys.argv))

def ready():
    address = os.environ['NOTIFY_SOCKET']
    if address.startswith('@'):
        address = '\0' + address[1:]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.sendto(b'STATUS=link up\nREADY=1\n', address)
    s.close()

if MODE == 'exit':
    sys.exit(STATUS)
if MODE == 'signal':
    signal.signal(signal.SIGUSR1, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGUSR1)
if MODE == 'ready-from-other':
    if os.fork() == 0:
        ready()
        os._exit(0)
    os.wait()
if MODE == 'up-when-released':
    for _ in range(3000):
        if os.path.exists(RECORD + '.release'):
            break
        time.sleep(0.01)
if MODE.startswith('up'):
    ready()
if MODE == 'up-then-drop':
    sys.exit(16)
# Long past any bound a test sets; only a test that went wrong sees it end by itself.
time.sleep(30)
)";
        return text.str();
    }

    std::filesystem::path program_;
    std::filesystem::path record_;
};

}  // namespace postwick::dialup::fakes
