#include "dialup/win_inet.h"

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
    const bool remoteAccess = QueryRemoteAccess();
    if (remoteAccess && lConnection != 0) return nothingDone;

    const DialOutcome outcome = backend_.dial(sDUN);
    if (outcome.result == 0) {
        lConnection = outcome.handle;
        if (ConnectionMade) ConnectionMade();
    } else {
        lConnection = 0;
    }
    return outcome.result;
}

}  // namespace postwick::dialup
