// Windows' dial-up backend.
#include "core.h"

namespace postwick::app {
namespace {

// No phonebook read yet: nothing to dial, and the relay connects directly.
class NoDialUp : public dialup::DialBackend {
  public:
    std::vector<std::string> listEntries() override { return {}; }
    dialup::DialOutcome dial(const std::string&) override { return {1, 0, "no dial-up backend"}; }
    dialup::DialResult hangUp(dialup::ConnectionHandle) override { return 0; }
    bool remoteAccessUp() override { return false; }
    bool linkUp(dialup::ConnectionHandle) override { return false; }
};

}  // namespace

std::unique_ptr<dialup::DialBackend> Core::makeDialBackend() {
    return std::make_unique<NoDialUp>();
}

}  // namespace postwick::app
