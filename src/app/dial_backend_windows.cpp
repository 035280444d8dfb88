// The dial-up backend of a Windows system: the phonebook's entries, through RAS.
#include "core.h"
#include "dialup/ras_backend.h"

namespace postwick::app {

std::unique_ptr<dialup::DialBackend> Core::makeDialBackend() {
    dialup::RasSettings settings;
    settings.dialTimeout = options_.dialTimeout;
    return std::make_unique<dialup::RasBackend>(dialup::RasApi::system(), settings);
}

}  // namespace postwick::app
