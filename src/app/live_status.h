// What is going on now: clients connected, the line, and what a user can mend. The core
// makes it on its own thread; the window, the tray and the service manager show it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dialup/dial_on_demand.h"
#include "status_text.h"

namespace postwick::app {

struct LiveStatus {
    // The status line as the listeners it tells of stand now.
    std::string status;
    // The other ports, each as it stands now: bound, or why it is not open.
    std::vector<FurtherListener> further;

    struct Clients {
        std::string protocol;  // "POP3", "SMTP", ...
        std::size_t connected = 0;
        bool operator==(const Clients&) const = default;
    };
    std::vector<Clients> clients;  // one a protocol with a port open, in the order they open

    bool dialUp = false;  // there is an entry to dial
    dialup::LineState line = dialup::LineState::down;
    std::string entry;   // the one dialled
    int hangsUpIn = -1;  // seconds, while the line is up and counting down

    // What a user can act on, each as standard error words it ("port 25 is in use..."): those that
    // stand (a port that cannot be used, the accounts file missing), then the last one met while
    // running (a certificate refused, say).
    std::vector<std::string> problems;

    bool operator==(const LiveStatus&) const = default;
};

// "Clients: POP3 1, SMTP 0"; "Clients: none, no port is open"
std::string clientsText(const LiveStatus& live);
// "Line: down", "Line: dialling isp", "Line: up, hangs up in 42 s"
std::string lineText(const LiveStatus& live);
// The status line followed by the live status and the problems, on one line: for the
// service manager and the tray.
std::string statusLine(const std::string& status, const LiveStatus& live);

// A problem as a sentence: its first letter a capital.
std::string asSentence(std::string problem);

// Tells whether a status differs from the one offered before it: what to publish.
class LiveStatusChanges {
  public:
    bool offer(const LiveStatus& live);

  private:
    bool offered_ = false;
    LiveStatus last_;
};

}  // namespace postwick::app
