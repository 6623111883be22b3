/*
 * Picks the network interface to announce on from the IPv4 address table, in a fixed order of
 * preference, and formats the chosen row as text.
 */
#include "platform/upnp/AnnounceInterface.h"

#include <arpa/inet.h>

namespace {

bool IsLoopback(uint32_t address) {
    return (address >> 24) == 127;
}

AnnounceInterface FromRow(const Ipv4Address& row) {
    in_addr a{};
    // The table holds host order, while inet_ntop wants network order.
    a.s_addr = htonl(row.address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return AnnounceInterface{row.interfaceName, text, IsLoopback(row.address)};
}

const Ipv4Address* FindByName(const std::vector<Ipv4Address>& table, const std::string& name) {
    for (const Ipv4Address& row : table) {
        if (row.interfaceName == name) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

std::optional<AnnounceInterface>
ChooseAnnounceInterface(const std::string& setting, const std::optional<std::string>& defaultRoute,
                        const std::vector<Ipv4Address>& table, std::string* why) {
    auto fail = [why](std::string reason) -> std::optional<AnnounceInterface> {
        if (why != nullptr) {
            *why = std::move(reason);
        }
        return std::nullopt;
    };
    if (!setting.empty()) {
        // An explicitly named interface never falls back to another one.
        if (const Ipv4Address* row = FindByName(table, setting)) {
            return FromRow(*row);
        }
        return fail("interface " + setting + " is not up or has no IPv4 address");
    }
    if (defaultRoute) {
        if (const Ipv4Address* row = FindByName(table, *defaultRoute)) {
            return FromRow(*row);
        }
    }
    // Reached when there is no default route or its interface has no up IPv4 row; when several
    // rows qualify, table order decides.
    for (const Ipv4Address& row : table) {
        if (!IsLoopback(row.address)) {
            return FromRow(row);
        }
    }
    if (!table.empty()) {
        return FromRow(table.front());
    }
    return fail("no network interface with an IPv4 address is up");
}
