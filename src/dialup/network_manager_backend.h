// Dial-up over NetworkManager's connection profiles, through its D-Bus interface on the
// system bus.
//
// Entries are the names (ids) of the profiles that make an outside link: mobile
// broadband (gsm, cdma, or Bluetooth with either), PPPoE (its own type, or a wired
// profile with a pppoe setting), VPN and WireGuard; and the profile named by
// `namedEntry`, of whatever kind. They are in byte order, each name once.
//
// A dial activates the first profile of that name and waits until its active connection
// is activated (0), or is deactivated (activationFailed, with NetworkManager's reason in
// words), or the time bound passes (dialTimedOut; the activation is then withdrawn). A
// profile that was already active, or being activated by someone else, is waited for
// and used, but it is not ours: its hang-up does nothing. A hang-up of our own
// activation deactivates it; one that has gone by itself counts as hung up.
//
// The link of a dial is up while its profile is active; the remote-access flag is up
// while any profile that is an entry is active.
//
// The bus connection is opened by the first member that needs it, on the thread that
// calls it: the object must then stay on that thread (sd-bus objects are not
// thread-safe). interrupt() alone may come from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "dialup/dial_backend.h"

struct sd_bus;

namespace postwick::dialup {

struct NetworkManagerSettings {
    // A D-Bus address; empty for the system bus (which $DBUS_SYSTEM_BUS_ADDRESS may name).
    std::string busAddress;
    // The entry chosen to be dialled, listed whatever its kind; empty for none.
    std::string namedEntry;
    std::chrono::milliseconds dialTimeout{90'000};
};

class NetworkManagerBackend final : public DialBackend {
  public:
    static constexpr DialResult activationFailed = 2000;  // + NetworkManager's reason
    static constexpr DialResult dialTimedOut = 1002;
    static constexpr DialResult dialInterrupted = 1005;
    static constexpr DialResult unknownHandle = 1006;
    static constexpr DialResult busUnavailable = 1101;     // no system bus to talk to
    static constexpr DialResult noSuchProfile = 1102;      // none of that name any more
    static constexpr DialResult activationRefused = 1103;  // an error in answer to the call
    static constexpr DialResult deactivationFailed = 1104;

    explicit NetworkManagerBackend(NetworkManagerSettings settings = {});
    // Activations still up stay up: ending the program does not hang the line up.
    ~NetworkManagerBackend() override;

    // Whether NetworkManager runs on the bus and offers at least one entry. Uses a bus
    // connection of its own, opened and closed within the call.
    static bool offersEntries(const NetworkManagerSettings& settings);

    std::vector<std::string> listEntries() override;
    DialOutcome dial(const std::string& entry) override;
    DialResult hangUp(ConnectionHandle handle) override;
    bool remoteAccessUp() override;
    bool linkUp(ConnectionHandle handle) override;
    void interrupt() override { interrupted_ = true; }

  private:
    struct Connection {
        std::string profile;  // object path of the profile
        std::string active;   // object path of the active connection
        bool ours = false;    // activated by us, and so ours to deactivate
    };

    // The bus, opened (again) when needed; nullptr with `error` set when it cannot be.
    sd_bus* bus(int& error);
    // What the StateChanged signals of a dial said, by active connection.
    struct StateChanges;

    // Waits until the activation `active` of `profile` has come up, failed or run out of
    // time.
    DialOutcome settle(sd_bus* bus, const StateChanges& changes, const std::string& profile,
                       const std::string& active, bool ours,
                       std::chrono::steady_clock::time_point deadline);
    ConnectionHandle keep(Connection connection);

    NetworkManagerSettings settings_;
    sd_bus* bus_ = nullptr;
    std::map<ConnectionHandle, Connection> connections_;
    ConnectionHandle lastHandle_ = 0;
    std::atomic<bool> interrupted_ = false;
};

}  // namespace postwick::dialup
