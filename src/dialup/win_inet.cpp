#include "dialup/win_inet.h"

#include <utility>

namespace postwick::dialup {

namespace {
constexpr DialResult nothingDone = -1;
}

WinInet::~WinInet() {
    if (bDisconnect && lConnection != 0) {
        try {
            backend_.hangUp(lConnection);
        } catch (...) {
            // A destructor has no caller left to tell.
        }
    }
}

DialResult WinInet::HangUp() {
    if (lConnection == 0) return nothingDone;
    const DialResult result = backend_.hangUp(lConnection);
    lConnection = 0;
    if (ConnectionClosed) ConnectionClosed();
    return result;
}

void WinInet::ListDUNs(std::vector<std::string>& sDunList) {
    sDunList.clear();
    sDunList = backend_.listEntries();
}

DialResult WinInet::StartDUN(const std::string& sDUN) {
    // The held dial's own link, not whatever link the machine has: another one being up
    // says nothing of ours, and ours may be up where the machine's flag cannot see it.
    if (lConnection != 0) {
        if (backend_.linkUp(lConnection)) return nothingDone;
        // Dropping the handle unhung would leave its pppd, or its profile, up for good.
        HangUp();
    }

    lastFailure_.clear();
    DialOutcome outcome = backend_.dial(sDUN);
    lastFailure_ = std::move(outcome.failure);
    if (outcome.result == 0) {
        lConnection = outcome.handle;
        if (ConnectionMade) ConnectionMade();
    } else {
        lConnection = 0;
    }
    return outcome.result;
}

}  // namespace postwick::dialup
