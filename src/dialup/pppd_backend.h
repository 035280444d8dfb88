// Dial-up over pppd.
//
// Entries are the regular files (or links to them) of pppd's peers directory, in byte
// order. Left out: names that begin with "." and editors' and package tools' leftovers,
// names ending in "~", ".bak", ".old", ".orig", ".rej", ".swp", or in ".dpkg-..." or
// ".ucf-..." (".dpkg-old", ".ucf-dist" and the like), and names that begin and end with "#".
//
// A dial runs, as a child process and never through a shell,
//     <pppd> call NAME nodetach up_sdnotify
// with NOTIFY_SOCKET naming a datagram socket of this backend. `nodetach` keeps pppd our
// child, so that we can reap it and end it; `up_sdnotify` makes pppd send "READY=1" to
// that socket once the link is up (its first network protocol running). A dial ends:
//   - when "READY=1" arrives from the child itself (not from any other process): 0;
//   - when the child exits first: its exit status, or exitedWithoutLink for status 0;
//     killedBySignalBase + the signal's number when a signal ended it;
//   - when the time bound passes first: the child is stopped (SIGTERM, then after the
//     grace SIGKILL to its process group) and reaped, and the dial gives dialTimedOut.
// A pppd built without systemd support rejects up_sdnotify as an option error and exits
// with 2, so every dial fails with 2. A program given in pppd's place must speak the
// same: send "READY=1" to $NOTIFY_SOCKET from its own process (a wrapper script must
// exec pppd) once the link is up, stay in the foreground, and end on SIGTERM.
// Hang-up: SIGTERM, SIGKILL after the grace, reaped; 0 once the process is gone, also
// when the line had dropped by itself. SIGCHLD must not be ignored in our process.
// `call` makes pppd read /etc/ppp/peers/NAME whatever peersDir says; peersDir only says
// where the names are listed.
//
// The child gets /dev/null as standard input and output (pppd logs to syslog anyway),
// keeps our standard error, inherits no other descriptor, and runs in a process group of
// its own, so that a Ctrl-C meant for us leaves the line alone.
//
// The remote-access flag: an interface of ppp type (ARPHRD_PPP) under netClassDir whose
// flags say up, whoever brought it up. The link of one of our dials is up while its pppd
// runs: without `persist` pppd ends with its link, and with it pppd redials by itself,
// where a second pppd would only fight it for the device.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>

#include "dialup/dial_backend.h"

namespace postwick::dialup {

struct PppdSettings {
    std::filesystem::path peersDir = "/etc/ppp/peers";
    std::filesystem::path pppd = "/usr/sbin/pppd";
    std::filesystem::path netClassDir = "/sys/class/net";
    // Longest wait for the link; a modem dial with its chat script takes well under this.
    std::chrono::milliseconds dialTimeout{90'000};
    // How long a SIGTERM is given (pppd then sends its LCP terminate and runs its
    // disconnect script) before SIGKILL.
    std::chrono::milliseconds stopGrace{10'000};
};

class PppdBackend final : public DialBackend {
  public:
    // Codes of our own, apart from pppd's exit statuses (0 to 255).
    static constexpr DialResult killedBySignalBase = 256;  // + the signal's number
    static constexpr DialResult exitedWithoutLink = 1001;  // status 0 before the link came up
    static constexpr DialResult dialTimedOut = 1002;
    static constexpr DialResult cannotStart = 1003;  // the program could not be run
    static constexpr DialResult notifySocketFailed = 1004;
    static constexpr DialResult dialInterrupted = 1005;
    static constexpr DialResult unknownHandle = 1006;  // hang-up of a handle not ours
    static constexpr DialResult waitFailed = 1007;

    explicit PppdBackend(PppdSettings settings = {});
    // Connections still up stay up: ending the program does not hang the line up.
    ~PppdBackend() override = default;

    std::vector<std::string> listEntries() override;
    DialOutcome dial(const std::string& entry) override;
    DialResult hangUp(ConnectionHandle handle) override;
    bool remoteAccessUp() override;
    bool linkUp(ConnectionHandle handle) override;
    std::string configurationProblem() override;
    // pppd's exit statuses in the words of its manual page, and our own codes.
    std::string describeFailure(DialResult result) override;
    void interrupt() override { interrupted_ = true; }

    const PppdSettings& settings() const { return settings_; }

    // Whether a name of the peers directory is left out of the entries.
    static bool isLeftOut(const std::string& name);

  private:
    // Sends SIGTERM, then SIGKILL once the grace has passed, and reaps.
    void stop(pid_t pid);
    // Reaps the children of connections that have ended by themselves.
    void reapEnded();
    // A new handle for the connection of `pid` (0 once it has ended).
    ConnectionHandle keep(pid_t pid);

    PppdSettings settings_;
    std::map<ConnectionHandle, pid_t> children_;  // connections dialled, by handle
    ConnectionHandle lastHandle_ = 0;
    std::atomic<bool> interrupted_ = false;
};

}  // namespace postwick::dialup
