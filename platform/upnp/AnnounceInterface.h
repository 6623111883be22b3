#pragma once

#include "platform/sysinfo/SysInfo.h"

#include <optional>
#include <string>
#include <vector>

// The network interface the device host announces on and serves from.
struct AnnounceInterface {
    std::string name;    // "eth0", "lo"
    std::string address; // its IPv4 address, dotted
    bool loopback = false;
};

// Picks the interface: the one named by `setting` when that is not empty; else the
// interface of the default route; else the first other interface that is up; else
// loopback (a private test namespace has nothing else). `table` lists the IPv4 addresses
// of the up interfaces (GetIpv4AddressTable). Nothing when the named interface, or any
// interface at all, has no IPv4 address; `why` then says so.
std::optional<AnnounceInterface>
ChooseAnnounceInterface(const std::string& setting, const std::optional<std::string>& defaultRoute,
                        const std::vector<Ipv4Address>& table, std::string* why);
