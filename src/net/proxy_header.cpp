#include "proxy_header.h"

#include <array>
#include <charconv>
#include <cstring>

namespace postwick::net {
namespace {

constexpr std::string_view v1Prefix = "PROXY ";
constexpr std::size_t v1Longest = 107;
constexpr std::array<unsigned char, 12> v2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

ProxyHeader invalid() {
    return {ProxyHeader::Status::invalid, 0, std::nullopt};
}

// Whether `bytes` could still become `whole` as more arrives.
bool couldBe(std::string_view bytes, std::string_view whole) {
    return whole.substr(0, std::min(bytes.size(), whole.size())) ==
           bytes.substr(0, std::min(bytes.size(), whole.size()));
}

std::optional<std::uint16_t> portFrom(std::string_view text) {
    unsigned value = 0;
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "PROXY TCP4 192.0.2.1 198.51.100.1 56324 110\r\n", or "PROXY UNKNOWN ...\r\n".
ProxyHeader parseV1(std::string_view bytes) {
    const auto end = bytes.find("\r\n");
    if (end == std::string_view::npos)
        return bytes.size() < v1Longest && bytes.find('\n') == std::string_view::npos
                   ? ProxyHeader{}
                   : invalid();
    if (end + 2 > v1Longest) return invalid();
    const std::size_t size = end + 2;
    std::string_view rest = bytes.substr(v1Prefix.size(), end - v1Prefix.size());
    std::array<std::string_view, 5> fields{};
    std::size_t count = 0;
    while (!rest.empty() && count < fields.size()) {
        const auto space = rest.find(' ');
        fields[count++] = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
    if (count >= 1 && fields[0] == "UNKNOWN") return {ProxyHeader::Status::complete, size, {}};
    if (count != 5 || !rest.empty() || (fields[0] != "TCP4" && fields[0] != "TCP6"))
        return invalid();
    std::error_code sourceError, destinationError;
    const auto address = asio::ip::make_address(std::string(fields[1]), sourceError);
    const auto destination = asio::ip::make_address(std::string(fields[2]), destinationError);
    const auto port = portFrom(fields[3]);
    if (sourceError || destinationError || !port || !portFrom(fields[4])) return invalid();
    if (address.is_v4() != (fields[0] == "TCP4") || destination.is_v4() != address.is_v4())
        return invalid();
    return {ProxyHeader::Status::complete, size, asio::ip::tcp::endpoint(address, *port)};
}

std::uint16_t bigEndian16(const unsigned char* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

ProxyHeader parseV2(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 16) return {};
    const unsigned version = data[12] >> 4, command = data[12] & 0x0F;
    if (version != 2 || command > 1) return invalid();
    const std::size_t size = 16 + bigEndian16(data + 14);
    if (size > maxProxyHeader) return invalid();
    if (bytes.size() < size) return {};
    if (command == 0) return {ProxyHeader::Status::complete, size, {}};  // LOCAL
    const unsigned family = data[13] >> 4, transport = data[13] & 0x0F;
    const unsigned char* addresses = data + 16;
    if (family == 1 && transport == 1) {
        if (size < 16 + 12) return invalid();
        asio::ip::address_v4::bytes_type source;
        std::memcpy(source.data(), addresses, 4);
        return {ProxyHeader::Status::complete, size,
                asio::ip::tcp::endpoint(asio::ip::address_v4(source), bigEndian16(addresses + 8))};
    }
    if (family == 2 && transport == 1) {
        if (size < 16 + 36) return invalid();
        asio::ip::address_v6::bytes_type source;
        std::memcpy(source.data(), addresses, 16);
        return {ProxyHeader::Status::complete, size,
                asio::ip::tcp::endpoint(asio::ip::address_v6(source), bigEndian16(addresses + 32))};
    }
    // Unspecified or a UNIX socket: nothing to say about the client's address.
    return {ProxyHeader::Status::complete, size, {}};
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view bytes) {
    const std::string_view signature(reinterpret_cast<const char*>(v2Signature.data()),
                                     v2Signature.size());
    if (bytes.size() >= signature.size() && bytes.substr(0, signature.size()) == signature)
        return parseV2(bytes);
    if (bytes.size() >= v1Prefix.size() && bytes.substr(0, v1Prefix.size()) == v1Prefix)
        return parseV1(bytes);
    if (couldBe(bytes, signature) || couldBe(bytes, v1Prefix)) return {};
    return invalid();
}

}  // namespace postwick::net
