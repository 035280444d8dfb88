// Dial-up over Windows' own dial-up API (RAS): the phonebook's entries, dialled
// asynchronously and watched through RasGetConnectStatus.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dialup/dial_backend.h"
#include "dialup/ras_api.h"

namespace postwick::dialup {

struct RasSettings {
    // How long a dial may take before it is hung up as failed.
    std::chrono::milliseconds dialTimeout{std::chrono::seconds(90)};
    // How long a hang-up may take to be over before it is left to the system.
    std::chrono::milliseconds hangUpTimeout{std::chrono::seconds(10)};
    // Between two looks at a connection that is going.
    std::chrono::milliseconds hangUpPoll{std::chrono::milliseconds(50)};
};

class RasBackend final : public DialBackend {
  public:
    explicit RasBackend(RasApi api, RasSettings settings = {});
    ~RasBackend() override;

    std::vector<std::string> listEntries() override;
    DialOutcome dial(const std::string& entry) override;
    DialResult hangUp(ConnectionHandle handle) override;
    bool remoteAccessUp() override;
    bool linkUp(ConnectionHandle handle) override;
    std::string configurationProblem() override;
    std::string describeFailure(DialResult result) override;
    void interrupt() override;

  private:
    struct Dialling;
    static DWORD WINAPI dialEvent(ULONG_PTR self, DWORD, HRASCONN, UINT, RASCONNSTATE state,
                                  DWORD error, DWORD);
    // Waits until the connection is gone, at most the hang-up timeout.
    DialResult hangUpAndWait(HRASCONN connection);
    // The connections up now, by their entry's name.
    std::map<std::wstring, HRASCONN> connections();

    RasApi api_;
    RasSettings settings_;
    std::mutex mutex_;  // what the dial's events and interrupt() touch
    std::condition_variable changed_;
    Dialling* dialling_ = nullptr;
    bool interrupted_ = false;
    struct Held {
        HRASCONN connection = nullptr;
        bool ours = true;  // false: it was up before it was dialled
    };
    std::map<ConnectionHandle, Held> held_;
    ConnectionHandle nextHandle_ = 1;
};

}  // namespace postwick::dialup
