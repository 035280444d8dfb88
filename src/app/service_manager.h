// Telling systemd, when it started Postwick as a Type=notify service, that start-up is
// over, and what the status says from then on.
#pragma once

#include <iosfwd>
#include <string>

#include "log/session_summary.h"

namespace postwick::app {

// Sends READY=1 and STATUS=<status> to $NOTIFY_SOCKET. Without that variable nothing is
// sent and false comes back. A failed send is reported on `problems`.
bool notifyServiceManagerReady(const std::string& status, std::ostream& problems);

// Sends STATUS=<status> alone, as the status changes; quietly nothing without the
// variable or when the send fails (the next change tries again).
void notifyServiceManagerStatus(const std::string& status);

// Sends STOPPING=1, so that the service manager shows the orderly end as such.
void notifyServiceManagerStopping();

// Whether standard error is the journal's stream (JOURNAL_STREAM names its device and
// inode), as when systemd started the program.
bool standardErrorIsJournal();

// The session's summary as one journal entry, its values as POSTWICK_* fields.
void sendSessionToJournal(const log::SessionSummary& summary);

}  // namespace postwick::app
