// Telling the service manager that started the process how it is: start-up over, the
// status as it changes, the orderly end.
#pragma once

#include <string>
#include <vector>

namespace postwick::platform {

// Whether a service manager started the process and waits to be told.
bool serviceManagerWaiting();

// Start-up is over, with the status. Empty when told, else why not.
std::string tellServiceManagerReady(const std::string& status);
// Quietly nothing when no service manager waits or the telling fails.
void tellServiceManagerStatus(const std::string& status);
void tellServiceManagerStopping();
// The process ends now, with `exitCode`, without unwinding: where the manager is not told
// by the process's end itself (Windows' service control manager), it is told here.
void tellServiceManagerEnding(int exitCode);

// Whether standard error is the journal's stream (JOURNAL_STREAM names its device and
// inode), as when the service manager started the program.
bool standardErrorIsJournal();
// One journal entry of "NAME=value" fields; quietly nothing when the journal is not there.
void sendToJournal(const std::vector<std::string>& fields);

}  // namespace postwick::platform
