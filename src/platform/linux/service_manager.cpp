#include "platform/service_manager.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace postwick::platform {

// The variable stays: unsetting it could race with other threads' getenv, and the dial-up
// code gives pppd a NOTIFY_SOCKET of its own anyway.
bool serviceManagerWaiting() {
    return std::getenv("NOTIFY_SOCKET") != nullptr;
}

std::string tellServiceManagerReady(const std::string& status) {
    const int result = sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
    if (result > 0) return {};
    return result < 0 ? std::strerror(-result) : "NOTIFY_SOCKET is empty";
}

void tellServiceManagerStatus(const std::string& status) {
    if (serviceManagerWaiting()) sd_notifyf(0, "STATUS=%s", status.c_str());
}

void tellServiceManagerStopping() {
    if (serviceManagerWaiting()) sd_notify(0, "STOPPING=1");
}

void tellServiceManagerEnding(int) {}  // systemd sees the process end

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

void sendToJournal(const std::vector<std::string>& fields) {
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const auto& field : fields)
        parts.push_back({const_cast<char*>(field.data()), field.size()});
    sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

}  // namespace postwick::platform
