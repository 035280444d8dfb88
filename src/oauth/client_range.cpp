#include "client_range.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace postwick::oauth {

namespace {

struct Address {
    bool ipv4 = false;
    std::array<unsigned char, 16> bytes{};  // IPv4 in the first four
};

std::optional<Address> parseAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (text.empty() || text.size() > 45) return std::nullopt;
    const std::string bare(text);
    Address address;
    if (::inet_pton(AF_INET, bare.c_str(), address.bytes.data()) == 1) {
        address.ipv4 = true;
        return address;
    }
    if (::inet_pton(AF_INET6, bare.c_str(), address.bytes.data()) != 1) return std::nullopt;
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(mapped), std::end(mapped), address.bytes.begin())) {
        std::copy(address.bytes.begin() + 12, address.bytes.end(), address.bytes.begin());
        std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
        address.ipv4 = true;
    }
    return address;
}

bool sameUpTo(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b,
              unsigned bits) {
    for (unsigned i = 0; i < bits / 8; ++i)
        if (a[i] != b[i]) return false;
    if (bits % 8 == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
    return (a[bits / 8] & mask) == (b[bits / 8] & mask);
}

}  // namespace

bool ClientRange::contains(std::string_view text) const {
    const auto address = parseAddress(text);
    return address && address->ipv4 == ipv4 && sameUpTo(address->bytes, network, prefixLength);
}

std::optional<ClientRange> parseClientRange(std::string_view text) {
    const auto slash = text.find('/');
    const bool mappedText = text.substr(0, slash).find(':') != std::string_view::npos;
    auto address = parseAddress(text.substr(0, slash));
    if (!address || text.front() == '[') return std::nullopt;
    ClientRange range;
    range.text = text;
    range.ipv4 = address->ipv4;
    range.network = address->bytes;
    range.prefixLength = range.ipv4 ? 32 : 128;
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        unsigned length = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), length);
        if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size())
            return std::nullopt;
        // A mapped prefix is written in IPv6's bits.
        if (range.ipv4 && mappedText) {
            if (length < 96 || length > 128) return std::nullopt;
            length -= 96;
        }
        if (length > range.prefixLength) return std::nullopt;
        range.prefixLength = length;
    }
    auto masked = range.network;
    for (unsigned bit = range.prefixLength; bit < 128; ++bit)
        masked[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
    if (masked != range.network) return std::nullopt;
    return range;
}

}  // namespace postwick::oauth
