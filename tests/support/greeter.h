// A conversation that only greets: for tests of what happens around a pair, not in it.
#pragma once

#include <string_view>

#include "net/conversation.h"

namespace postwick::testing {

class Greeter final : public net::Conversation {
  public:
    explicit Greeter(net::PairActions& pair) : pair_(pair) {}
    void clientAccepted() override { pair_.sendToClient("HELLO\r\n"); }
    void clientData(std::string_view) override {}
    void serverConnected() override {}
    void serverData(std::string_view) override {}
    void serverEnded(std::string_view) override {}

  private:
    net::PairActions& pair_;
};

}  // namespace postwick::testing
