// The dial-up backend of a Linux system: NetworkManager's connections where it offers
// them, else pppd's peers.
#include "core.h"
#include "dialup/network_manager_backend.h"
#include "dialup/pppd_backend.h"

namespace postwick::app {

std::unique_ptr<dialup::DialBackend> Core::makeDialBackend() {
    dialup::NetworkManagerSettings networkManager;
    networkManager.namedEntry = options_.dialEntry;
    networkManager.dialTimeout = options_.dialTimeout;
    const bool overNetworkManager = options_.link == LinkBackend::networkManager ||
                                    (options_.link == LinkBackend::automatic &&
                                     dialup::NetworkManagerBackend::offersEntries(networkManager));
    if (options_.verbose && options_.link == LinkBackend::automatic)
        problems_ << "postwick: dial-up: over " << (overNetworkManager ? "NetworkManager" : "pppd")
                  << '\n';
    if (overNetworkManager) return std::make_unique<dialup::NetworkManagerBackend>(networkManager);

    dialup::PppdSettings pppd;
    pppd.peersDir = options_.peersDir;
    pppd.pppd = options_.pppd;
    pppd.dialTimeout = options_.dialTimeout;
    return std::make_unique<dialup::PppdBackend>(pppd);
}

}  // namespace postwick::app
