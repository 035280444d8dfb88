// The session seam under the names the pairs have always used for it.
#pragma once

#include "session/conversation.h"

namespace postwick::net {

using PairActions = session::Session;
using ClientSecurity = session::ClientSecurity;
using ClientBacklog = session::ClientBacklog;
using Conversation = session::Conversation;
using ConversationFactory = session::ConversationFactory;

}  // namespace postwick::net
