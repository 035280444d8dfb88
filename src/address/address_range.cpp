#include "address_range.h"

#include <charconv>
#include <string>
#include <vector>

namespace postwick::address {
namespace {

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// The address as bytes, network order: 4 for IPv4, 16 for IPv6.
std::vector<unsigned char> bytesOf(const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    const auto b = address.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

bool samePrefix(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                unsigned bits) {
    for (std::size_t i = 0; bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

}  // namespace

bool AddressRange::contains(const asio::ip::address& address) const {
    const auto candidate = unmapped(address);
    if (candidate.is_v4() != network.is_v4()) return false;
    return samePrefix(bytesOf(candidate), bytesOf(network), prefixLength);
}

std::optional<AddressRange> parseAddressRange(std::string_view text) {
    const auto slash = text.find('/');
    std::error_code ec;
    auto network = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
    if (ec) return std::nullopt;

    unsigned length = network.is_v4() ? 32 : 128;
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        unsigned parsed = 0;
        const auto [end, err] =
            std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
        if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() ||
            parsed > length)
            return std::nullopt;
        length = parsed;
    }
    // An IPv4-mapped range is an IPv4 range: the clients it means arrive as either form.
    if (network.is_v6() && network.to_v6().is_v4_mapped() && length >= 96) {
        network = unmapped(network);
        length -= 96;
    }
    const auto bytes = bytesOf(network);
    std::vector<unsigned char> hostBits = bytes;
    // Host bits must be zero: compare the address with itself masked to the prefix.
    for (std::size_t bit = length; bit < bytes.size() * 8; ++bit)
        hostBits[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
    if (hostBits != bytes) return std::nullopt;
    return AddressRange{network, length};
}

std::string AddressRange::text() const {
    const unsigned full = network.is_v4() ? 32 : 128;
    if (prefixLength == full) return network.to_string();
    return network.to_string() + "/" + std::to_string(prefixLength);
}

std::optional<asio::ip::address> parseClientAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    std::error_code ec;
    const auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

}  // namespace postwick::address
