// The one wrapper around the dial-up services: lists the entries, dials one, hangs up
// the connection it dialled itself, and tells whether the system reports a dial-up
// connection as up. It holds at most one handle, that of its own last successful dial.
//
// Not thread-safe: every member, the destructor included, runs on one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dialup/dial_backend.h"

namespace postwick::dialup {

class WinInet {
  public:
    // The backend must outlive the object.
    explicit WinInet(DialBackend& backend) : backend_(backend) {}
    ~WinInet();

    WinInet(const WinInet&) = delete;
    WinInet& operator=(const WinInet&) = delete;

    bool Connected() { return QueryRemoteAccess(); }

    bool DisconnectOnTerminate() const { return bDisconnect; }
    void DisconnectOnTerminate(bool bValue) { bDisconnect = bValue; }

    // -1 when no handle is held; otherwise what the backend's hang-up returned. The
    // handle is dropped and ConnectionClosed raised even when the backend reports an error.
    DialResult HangUp();

    // Replaces the list by the entry names. The list is emptied first, so a failure of
    // the backend (thrown on to the caller) leaves it empty.
    void ListDUNs(std::vector<std::string>& sDunList);

    // -1 without dialling when the link of the held handle is up; otherwise the dial's
    // result, after a held handle whose link is down has been hung up. Returns once the
    // dial has ended.
    DialResult StartDUN(const std::string& sDUN);

    // Why the last dial failed, in the backend's words; empty when it did not say.
    const std::string& lastFailure() const { return lastFailure_; }

    // The handle held, 0 for none.
    ConnectionHandle connectionHandle() const { return lConnection; }

    // Events; either may be left empty.
    std::function<void()> ConnectionMade;
    std::function<void()> ConnectionClosed;

  private:
    bool QueryRemoteAccess() { return backend_.remoteAccessUp(); }

    DialBackend& backend_;
    ConnectionHandle lConnection = 0;
    bool bDisconnect = false;
    std::string lastFailure_;
};

}  // namespace postwick::dialup
