// The seam between the sockets of one accepted client and the protocol logic that runs on
// them. The session owns the sockets; a Conversation owns the protocol state. The session
// turns socket events into calls on the Conversation, and the Conversation answers with
// the session's commands, tells it what people should read, and asks it about its
// environment.
#pragma once

#include "session/commands.h"
#include "session/environment.h"
#include "session/reports.h"

namespace postwick::session {

// Everything a conversation may ask of its session.
class Session : public Commands, public Reports, public Environment {};

}  // namespace postwick::session
