#include "access_policy.h"

namespace postwick::net {

AccessPolicy AccessPolicy::privateNetworks() {
    AccessPolicy policy;
    for (const char* range : {"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12",
                              "192.168.0.0/16", "169.254.0.0/16", "fe80::/10", "fc00::/7"})
        policy.allow(*parseAddressRange(range));
    return policy;
}

bool AccessPolicy::admits(const asio::ip::address& address) const {
    for (const auto& range : ranges_)
        if (range.contains(address)) return true;
    return false;
}

}  // namespace postwick::net
