/*
 * Converts between dotted-decimal text and a host-order 32-bit IPv4 address.
 */
#include "platform/net/Ipv4Text.h"

std::optional<uint32_t> ParseIpv4(const std::string& text) {
    uint32_t address = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        // Each of the four parts needs at least one digit, so empty parts, signs and spaces fail.
        if (i >= text.size() || text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        uint32_t part = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            part = part * 10 + static_cast<uint32_t>(text[i] - '0');
            // The value is checked per digit, so part never overflows. Leading zeros are accepted:
            // "010" reads as 10.
            if (++digits > 3 || part > 255) {
                return std::nullopt;
            }
            ++i;
        }
        address = (address << 8) | part;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.') {
                return std::nullopt;
            }
            ++i;
        }
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    return address;
}

std::string FormatIpv4(uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}
