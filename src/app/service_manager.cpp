#include "service_manager.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "log/peer_text.h"

namespace postwick::app {

bool notifyServiceManagerReady(const std::string& status, std::ostream& problems) {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return false;
    // The variable stays: unsetting it could race with other threads' getenv, and the
    // dial-up code gives pppd a NOTIFY_SOCKET of its own anyway.
    // A newline would start another assignment.
    const int result = sd_notifyf(0, "READY=1\nSTATUS=%s", log::oneLine(status).c_str());
    if (result > 0) return true;
    problems << "postwick: could not tell the service manager that start-up is over: "
             << (result < 0 ? std::strerror(-result) : "NOTIFY_SOCKET is empty") << '\n';
    return false;
}

void notifyServiceManagerStatus(const std::string& status) {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
    sd_notifyf(0, "STATUS=%s", log::oneLine(status).c_str());
}

void notifyServiceManagerStopping() {
    if (std::getenv("NOTIFY_SOCKET") != nullptr) sd_notify(0, "STOPPING=1");
}

bool standardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat own {};
    if (fstat(2, &own) != 0) return false;
    return static_cast<unsigned long long>(own.st_dev) == device &&
           static_cast<unsigned long long>(own.st_ino) == inode;
}

void sendSessionToJournal(const log::SessionSummary& summary) {
    // Values as they came, escaped as every peer text is; the message is the same line
    // standard error would get.
    const std::string message = "postwick: " + log::keyValueLine(summary);
    const std::string account = log::peerText(summary.account);
    const std::string server = log::peerText(summary.server);
    const std::string duration = log::durationText(summary.durationSeconds);
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=6", "SYSLOG_IDENTIFIER=postwick",
                    "POSTWICK_PROTOCOL=%s", summary.protocol.c_str(), "POSTWICK_ACCOUNT=%s",
                    account.c_str(), "POSTWICK_SERVER=%s", server.c_str(), "POSTWICK_BYTES_IN=%llu",
                    static_cast<unsigned long long>(summary.bytesIn), "POSTWICK_BYTES_OUT=%llu",
                    static_cast<unsigned long long>(summary.bytesOut), "POSTWICK_DURATION=%s",
                    duration.c_str(), "POSTWICK_END=%s", summary.end.c_str(), nullptr);
}

}  // namespace postwick::app
