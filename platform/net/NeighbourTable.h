#pragma once

#include <cstdint>
#include <string>

// The kernel's IPv4 neighbour table (/proc/net/arp): which hardware address holds a
// network address on a directly attached link.

// "aa:bb:cc:dd:ee:ff" (lower case) of `address` (host byte order) when the table holds a
// complete entry for it; "" otherwise. `path` is injectable for tests.
std::string HardwareAddressOf(uint32_t address, const std::string& path = "/proc/net/arp");
