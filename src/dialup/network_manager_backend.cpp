#include "dialup/network_manager_backend.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "dialup/network_manager_reasons.h"

namespace postwick::dialup {

using namespace std::chrono_literals;

namespace {

constexpr const char* service = "org.freedesktop.NetworkManager";
constexpr const char* managerPath = "/org/freedesktop/NetworkManager";
constexpr const char* managerInterface = "org.freedesktop.NetworkManager";
constexpr const char* settingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* settingsInterface = "org.freedesktop.NetworkManager.Settings";
constexpr const char* profileInterface = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* activeInterface = "org.freedesktop.NetworkManager.Connection.Active";

// NMActiveConnectionState
constexpr std::uint32_t stateActivating = 1;
constexpr std::uint32_t stateActivated = 2;
constexpr std::uint32_t stateDeactivated = 4;

// A deactivation without its StateChanged yet: how long its reason may lag behind.
constexpr auto reasonGrace = 500ms;

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
    bool is(const char* name) const { return sd_bus_error_has_name(&error, name) > 0; }
    std::string text(int code) const {
        if (error.message != nullptr) return error.message;
        if (error.name != nullptr) return error.name;
        return std::strerror(code < 0 ? -code : code);
    }
};

struct Message {
    sd_bus_message* message = nullptr;
    Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() { sd_bus_message_unref(message); }
};

struct Profile {
    std::string path;
    std::string id;
    std::string type;
    std::set<std::string> settings;  // the names of its settings: "connection", "pppoe"...
};

bool makesOutsideLink(const Profile& profile) {
    const auto& type = profile.type;
    if (type == "gsm" || type == "cdma" || type == "pppoe" || type == "vpn" || type == "wireguard")
        return true;
    if (profile.settings.contains("pppoe")) return true;  // older PPPoE: a wired profile
    return type == "bluetooth" &&
           (profile.settings.contains("gsm") || profile.settings.contains("cdma"));
}

std::chrono::microseconds until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    return std::max(std::chrono::ceil<std::chrono::microseconds>(left), 1us);
}

std::vector<std::string> readPaths(sd_bus_message* message) {
    std::vector<std::string> paths;
    if (sd_bus_message_enter_container(message, 'a', "o") < 0) return paths;
    const char* path = nullptr;
    while (sd_bus_message_read(message, "o", &path) > 0) paths.emplace_back(path);
    sd_bus_message_exit_container(message);
    return paths;
}

// Reads the id and type of a profile's "connection" setting, and which settings it has,
// from the a{sa{sv}} of GetSettings.
bool readProfile(sd_bus_message* message, Profile& profile) {
    if (sd_bus_message_enter_container(message, 'a', "{sa{sv}}") < 0) return false;
    while (sd_bus_message_enter_container(message, 'e', "sa{sv}") > 0) {
        const char* setting = nullptr;
        if (sd_bus_message_read(message, "s", &setting) < 0) return false;
        profile.settings.insert(setting);
        if (std::strcmp(setting, "connection") != 0) {
            if (sd_bus_message_skip(message, "a{sv}") < 0) return false;
        } else {
            if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return false;
            while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
                const char* key = nullptr;
                if (sd_bus_message_read(message, "s", &key) < 0) return false;
                std::string* into = std::strcmp(key, "id") == 0     ? &profile.id
                                    : std::strcmp(key, "type") == 0 ? &profile.type
                                                                    : nullptr;
                const char* text = nullptr;
                if (into != nullptr && sd_bus_message_enter_container(message, 'v', "s") > 0) {
                    if (sd_bus_message_read(message, "s", &text) < 0) return false;
                    *into = text;
                    sd_bus_message_exit_container(message);
                } else if (sd_bus_message_skip(message, "v") < 0) {
                    return false;
                }
                sd_bus_message_exit_container(message);
            }
            sd_bus_message_exit_container(message);
        }
        sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
    return true;
}

// Every profile NetworkManager has, in the order it lists them. Throws when it cannot
// be asked.
std::vector<Profile> profiles(sd_bus* bus) {
    BusError error;
    Message reply;
    const int r = sd_bus_call_method(bus, service, settingsPath, settingsInterface,
                                     "ListConnections", &error.error, &reply.message, "");
    if (r < 0)
        throw std::runtime_error("cannot ask NetworkManager for its profiles: " + error.text(r));
    std::vector<Profile> result;
    for (auto& path : readPaths(reply.message)) {
        BusError settingsError;
        Message settings;
        // A profile removed meanwhile is simply not there.
        if (sd_bus_call_method(bus, service, path.c_str(), profileInterface, "GetSettings",
                               &settingsError.error, &settings.message, "") < 0)
            continue;
        Profile profile;
        profile.path = std::move(path);
        if (readProfile(settings.message, profile) && !profile.id.empty())
            result.push_back(std::move(profile));
    }
    return result;
}

struct Active {
    std::string path;
    std::string profile;
    std::uint32_t state = 0;
};

std::vector<Active> activeConnections(sd_bus* bus) {
    std::vector<Active> result;
    BusError error;
    Message reply;
    if (sd_bus_get_property(bus, service, managerPath, managerInterface, "ActiveConnections",
                            &error.error, &reply.message, "ao") < 0)
        return result;
    for (auto& path : readPaths(reply.message)) {
        BusError connectionError;
        Message connection;
        const char* profile = nullptr;
        Active active;
        if (sd_bus_get_property(bus, service, path.c_str(), activeInterface, "Connection",
                                &connectionError.error, &connection.message, "o") < 0 ||
            sd_bus_message_read(connection.message, "o", &profile) < 0)
            continue;
        BusError stateError;
        if (sd_bus_get_property_trivial(bus, service, path.c_str(), activeInterface, "State",
                                        &stateError.error, 'u', &active.state) < 0)
            continue;
        active.path = std::move(path);
        active.profile = profile;
        result.push_back(std::move(active));
    }
    return result;
}

bool profileActive(sd_bus* bus, const std::string& profile) {
    const auto actives = activeConnections(bus);
    return std::any_of(actives.begin(), actives.end(), [&](const Active& active) {
        return active.profile == profile && active.state == stateActivated;
    });
}

std::string secondsText(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

void drain(sd_bus* bus) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
}

// Withdraws an activation of ours that did not come up in time; NetworkManager may
// have gone on with it meanwhile.
void withdraw(sd_bus* bus, const std::string& active) {
    BusError error;
    sd_bus_call_method(bus, service, managerPath, managerInterface, "DeactivateConnection",
                       &error.error, nullptr, "o", active.c_str());
}

}  // namespace

// What StateChanged signals said, by active connection.
struct NetworkManagerBackend::StateChanges {
    struct Change {
        std::uint32_t state = 0;
        std::uint32_t reason = 0;
    };
    std::map<std::string, Change> byPath;

    static int record(sd_bus_message* message, void* self, sd_bus_error*) {
        std::uint32_t state = 0;
        std::uint32_t reason = 0;
        const char* path = sd_bus_message_get_path(message);
        if (path == nullptr || sd_bus_message_read(message, "uu", &state, &reason) < 0) return 0;
        static_cast<NetworkManagerBackend::StateChanges*>(self)->byPath[path] = {state, reason};
        return 0;
    }
};

NetworkManagerBackend::NetworkManagerBackend(NetworkManagerSettings settings)
    : settings_(std::move(settings)) {}

NetworkManagerBackend::~NetworkManagerBackend() {
    sd_bus_flush_close_unref(bus_);
}

sd_bus* NetworkManagerBackend::bus(int& error) {
    if (bus_ != nullptr && sd_bus_is_open(bus_) > 0) return bus_;
    bus_ = sd_bus_flush_close_unref(bus_);
    sd_bus* opened = nullptr;
    if (settings_.busAddress.empty()) {
        error = sd_bus_open_system(&opened);
    } else {
        error = sd_bus_new(&opened);
        if (error >= 0) error = sd_bus_set_address(opened, settings_.busAddress.c_str());
        if (error >= 0) error = sd_bus_set_bus_client(opened, 1);
        if (error >= 0) error = sd_bus_start(opened);
    }
    if (error < 0) {
        sd_bus_flush_close_unref(opened);
        return nullptr;
    }
    bus_ = opened;
    return bus_;
}

bool NetworkManagerBackend::offersEntries(const NetworkManagerSettings& settings) {
    NetworkManagerBackend backend(settings);
    int error = 0;
    sd_bus* bus = backend.bus(error);
    if (bus == nullptr) return false;
    BusError callError;
    Message reply;
    int running = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &callError.error, &reply.message,
                           "s", service) < 0 ||
        sd_bus_message_read(reply.message, "b", &running) < 0 || !running)
        return false;
    try {
        return !backend.listEntries().empty();
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> NetworkManagerBackend::listEntries() {
    int error = 0;
    sd_bus* connection = bus(error);
    if (connection == nullptr)
        throw std::system_error(-error, std::generic_category(),
                                "cannot reach NetworkManager on the system bus");
    std::vector<std::string> names;
    for (const auto& profile : profiles(connection)) {
        if (makesOutsideLink(profile) || profile.id == settings_.namedEntry)
            names.push_back(profile.id);
    }
    std::sort(names.begin(), names.end());  // byte order, as the peers files are
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

DialOutcome NetworkManagerBackend::dial(const std::string& entry) {
    if (interrupted_) return {dialInterrupted, 0, "the dial was cut short"};
    const auto deadline = std::chrono::steady_clock::now() + settings_.dialTimeout;
    int error = 0;
    sd_bus* connection = bus(error);
    if (connection == nullptr)
        return {busUnavailable, 0,
                std::string("cannot reach the system bus: ") + std::strerror(-error)};

    std::string profile;
    try {
        for (const auto& candidate : profiles(connection)) {
            if (candidate.id == entry) {
                profile = candidate.path;
                break;
            }
        }
    } catch (const std::exception& failure) {
        return {busUnavailable, 0, failure.what()};
    }
    if (profile.empty()) return {noSuchProfile, 0, "NetworkManager has no profile " + entry};

    // Listening before anything is asked, so that no change of state is missed.
    StateChanges changes;
    sd_bus_slot* slot = nullptr;
    sd_bus_match_signal(connection, &slot, nullptr, nullptr, activeInterface, "StateChanged",
                        &StateChanges::record, &changes);
    struct SlotGuard {
        sd_bus_slot* slot;
        ~SlotGuard() { sd_bus_slot_unref(slot); }
    } guard{slot};

    for (const auto& active : activeConnections(connection)) {
        if (active.profile != profile) continue;
        if (active.state == stateActivated) return {0, keep({profile, active.path, false}), {}};
        if (active.state == stateActivating)
            return settle(connection, changes, profile, active.path, false, deadline);
    }

    BusError callError;
    Message call;
    Message reply;
    int r = sd_bus_message_new_method_call(connection, &call.message, service, managerPath,
                                           managerInterface, "ActivateConnection");
    if (r >= 0) r = sd_bus_message_append(call.message, "ooo", profile.c_str(), "/", "/");
    if (r >= 0)
        r = sd_bus_call(connection, call.message,
                        static_cast<std::uint64_t>(until(deadline).count()), &callError.error,
                        &reply.message);
    const char* active = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply.message, "o", &active);
    if (r < 0) {
        if (callError.is(SD_BUS_ERROR_TIMEOUT) || r == -ETIMEDOUT)
            return {dialTimedOut, 0, "NetworkManager did not answer in time"};
        return {activationRefused, 0, "NetworkManager refused it: " + callError.text(r)};
    }
    return settle(connection, changes, profile, active, true, deadline);
}

DialOutcome NetworkManagerBackend::settle(sd_bus* connection, const StateChanges& changes,
                                          const std::string& profile, const std::string& active,
                                          bool ours,
                                          std::chrono::steady_clock::time_point deadline) {
    std::optional<std::chrono::steady_clock::time_point> endedAt;
    for (;;) {
        drain(connection);
        std::optional<StateChanges::Change> change;
        if (const auto seen = changes.byPath.find(active); seen != changes.byPath.end())
            change = seen->second;
        if (change && change->state == stateActivated)
            return {0, keep({profile, active, ours}), {}};
        if (change && change->state == stateDeactivated) {
            const auto reason = change->reason;
            return {
                activationFailed + static_cast<DialResult>(std::min<std::uint32_t>(reason, 999)), 0,
                "NetworkManager could not activate it: " + activationFailureReason(reason)};
        }

        std::uint32_t state = 0;
        BusError stateError;
        const bool gone =
            sd_bus_get_property_trivial(connection, service, active.c_str(), activeInterface,
                                        "State", &stateError.error, 'u', &state) < 0;
        if (!gone && state == stateActivated) return {0, keep({profile, active, ours}), {}};
        const auto now = std::chrono::steady_clock::now();
        if (gone || state == stateDeactivated) {
            // Ended; its StateChanged, which carries the reason, may still be on its way.
            if (!endedAt) endedAt = now;
            if (now - *endedAt >= reasonGrace) {
                return {activationFailed, 0,
                        "NetworkManager could not activate it: " + activationFailureReason(0)};
            }
        }

        if (interrupted_ || now >= deadline) {
            if (ours) withdraw(connection, active);
            if (interrupted_) return {dialInterrupted, 0, "the dial was cut short"};
            return {
                dialTimedOut, 0,
                "NetworkManager had not activated it after " + secondsText(settings_.dialTimeout)};
        }
        // Short slices: interrupt() has no descriptor to wait on.
        sd_bus_wait(connection,
                    static_cast<std::uint64_t>(
                        std::min<std::chrono::microseconds>(until(deadline), 100ms).count()));
    }
}

DialResult NetworkManagerBackend::hangUp(ConnectionHandle handle) {
    const auto found = connections_.find(handle);
    if (found == connections_.end()) return unknownHandle;
    const Connection connection = std::move(found->second);
    connections_.erase(found);
    // Never ours to end: it was up before we dialled.
    if (!connection.ours) return leftUp;

    int error = 0;
    sd_bus* bus = this->bus(error);
    if (bus == nullptr) return busUnavailable;
    BusError callError;
    const int r =
        sd_bus_call_method(bus, service, managerPath, managerInterface, "DeactivateConnection",
                           &callError.error, nullptr, "o", connection.active.c_str());
    if (r >= 0) return 0;
    // Gone by itself already: as hung up as it can be.
    if (callError.is("org.freedesktop.NetworkManager.ConnectionNotActive") ||
        callError.is(SD_BUS_ERROR_UNKNOWN_OBJECT))
        return 0;
    return deactivationFailed;
}

bool NetworkManagerBackend::linkUp(ConnectionHandle handle) {
    const auto found = connections_.find(handle);
    if (found == connections_.end()) return false;
    int error = 0;
    sd_bus* connection = bus(error);
    return connection != nullptr && profileActive(connection, found->second.profile);
}

bool NetworkManagerBackend::remoteAccessUp() {
    int error = 0;
    sd_bus* connection = bus(error);
    if (connection == nullptr) return false;
    std::set<std::string> entries;
    try {
        for (const auto& profile : profiles(connection))
            if (makesOutsideLink(profile)) entries.insert(profile.path);
    } catch (const std::exception&) {
        return false;
    }
    const auto actives = activeConnections(connection);
    return std::any_of(actives.begin(), actives.end(), [&](const Active& active) {
        return active.state == stateActivated && entries.contains(active.profile);
    });
}

ConnectionHandle NetworkManagerBackend::keep(Connection connection) {
    do {
        lastHandle_ =
            lastHandle_ == std::numeric_limits<ConnectionHandle>::max() ? 1 : lastHandle_ + 1;
    } while (connections_.contains(lastHandle_));
    connections_[lastHandle_] = std::move(connection);
    return lastHandle_;
}

}  // namespace postwick::dialup
