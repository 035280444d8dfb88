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

// Four decimal parts of 0 to 255, none with a leading zero: inet_pton's form.
bool dottedQuad(std::string_view text) {
    int parts = 0;
    while (true) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        unsigned value = 0;
        const auto [end, err] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || part.size() > 3 || err != std::errc() ||
            end != part.data() + part.size() || value > 255 || (part.size() > 1 && part[0] == '0'))
            return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// An address and nothing more. Asio parses with the system's functions, and Windows'
// (WSAStringToAddress) also takes a port after it and inet_addr's short, octal and hex
// forms: those are refused here, for every system alike.
std::optional<asio::ip::address> addressOnly(std::string_view text) {
    if (text.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    if (text.find('.') != std::string_view::npos) {
        const auto colon = text.rfind(':');
        // Dotted only as the whole, or as an IPv6 address's last 32 bits.
        if (!dottedQuad(colon == std::string_view::npos ? text : text.substr(colon + 1)))
            return std::nullopt;
    }
    std::error_code ec;
    const auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

}  // namespace

bool AddressRange::contains(const asio::ip::address& address) const {
    const auto candidate = unmapped(address);
    if (candidate.is_v4() != network.is_v4()) return false;
    return samePrefix(bytesOf(candidate), bytesOf(network), prefixLength);
}

std::optional<AddressRange> parseAddressRange(std::string_view text) {
    const auto slash = text.find('/');
    const auto address = addressOnly(text.substr(0, slash));
    if (!address) return std::nullopt;
    auto network = *address;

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
    return addressOnly(text);
}

}  // namespace postwick::address
