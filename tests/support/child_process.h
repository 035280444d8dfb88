// Runs part of a test in a child process: for what would harm the rest of the test binary
// (a thread blocked for ever, privileges given up), or what needs another user.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace postwick::testing {

// An ordinary user for tests run as root, for whom no permission bit counts.
inline constexpr uid_t nobodyUid = 65534;
inline constexpr gid_t nobodyGid = 65534;

// Whether this process is root and would read any file whatever its mode.
inline bool readsEverything() {
    return ::geteuid() == 0;
}

// Gives up root for nobody, as the child of a test may. False if that failed.
inline bool becomeNobody() {
    return ::setresgid(nobodyGid, nobodyGid, nobodyGid) == 0 &&
           ::setresuid(nobodyUid, nobodyUid, nobodyUid) == 0;
}

struct ChildEnd {
    bool exited = false;
    int status = -1;  // the exit status, or the signal that ended it
    bool operator==(const ChildEnd&) const = default;
};

inline ChildEnd exitedWith(int status) {
    return {true, status};
}
inline ChildEnd killedBy(int signal) {
    return {false, signal};
}

// Runs body in a child and waits for it. The child ends with body's result; what it
// writes to standard error shows in the test's output. `limitSeconds` bounds it with
// SIGALRM, so a child that would wait for ever ends killed by that signal.
inline ChildEnd inChild(const std::function<int()>& body, unsigned limitSeconds = 30) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::alarm(limitSeconds);
        const int status = body();
        std::fflush(nullptr);
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return exitedWith(WEXITSTATUS(status));
    return killedBy(WTERMSIG(status));
}

// Says what failed in a child and counts it.
class ChildChecks {
  public:
    void check(bool holds, const std::string& what) {
        if (holds) return;
        std::fprintf(stderr, "child: failed: %s\n", what.c_str());
        ++failures_;
    }
    int result() const { return failures_ == 0 ? 0 : 1; }

  private:
    int failures_ = 0;
};

}  // namespace postwick::testing
