// What the dial-up connection object needs of the system's dial-up services, so that the
// same object runs over pppd on Linux and over a fake in the tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace postwick::dialup {

// A connection that a dial brought up; 0 stands for none.
using ConnectionHandle = std::int32_t;

// Results of a dial or a hang-up: 0 is success, anything else the backend's own code.
using DialResult = std::int32_t;
// A hang-up of a connection that was up before it was dialled: it was not ours to end, so
// it stays up, and so do the routes over it.
constexpr DialResult leftUp = -2;

struct DialOutcome {
    DialOutcome() = default;
    DialOutcome(DialResult result, ConnectionHandle handle, std::string failure = {})
        : result(result), handle(handle), failure(std::move(failure)) {}

    DialResult result = 0;
    ConnectionHandle handle = 0;  // not 0 exactly when result is 0
    // Why a dial failed, in words, where the backend was told (NetworkManager's reason,
    // say); empty otherwise.
    std::string failure;
};

class DialBackend {
  public:
    virtual ~DialBackend() = default;

    // The names of the dialable entries, in the order in which they are to be offered.
    // Throws std::system_error when the entries exist but cannot be read; a system with
    // no dial-up entries at all gives an empty list.
    virtual std::vector<std::string> listEntries() = 0;

    // Dials one entry and returns only once the dial has ended.
    virtual DialOutcome dial(const std::string& entry) = 0;

    // Ends a connection that dial() returned; leftUp where it was not ours to end.
    virtual DialResult hangUp(ConnectionHandle handle) = 0;

    // Whether the system reports a dial-up connection as up, whoever brought it up.
    virtual bool remoteAccessUp() = 0;

    // Whether the link of a connection that dial() returned is still up.
    virtual bool linkUp(ConnectionHandle handle) = 0;

    // A problem that stops every dial and that the user can mend (a missing program,
    // say), worded for people; empty when there is none.
    virtual std::string configurationProblem() { return {}; }

    // Why a dial or hang-up that gave `result` (not 0) failed, worded for people.
    virtual std::string describeFailure(DialResult result) {
        return "error " + std::to_string(result);
    }

    // Ends a dial under way as soon as it can and makes later dials fail at once.
    // The only member that may be called from another thread than the dialling one.
    virtual void interrupt() {}
};

}  // namespace postwick::dialup
