/*
 * Looks up a hardware address by scanning the kernel's ARP table text line by line, reading the
 * first four whitespace-separated columns of each line.
 */
#include "platform/net/NeighbourTable.h"

#include "platform/net/Ipv4Text.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace {

constexpr unsigned kArpComplete = 0x2; // ATF_COM
constexpr size_t kMaxLines = 4096;     // a table larger than any LAN's is not read further

} // namespace

std::string HardwareAddressOf(uint32_t address, const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line); // the column titles
    for (size_t n = 0; n < kMaxLines && std::getline(in, line); ++n) {
        std::istringstream fields(line);
        std::string ip, type, flags, hardware;
        if (!(fields >> ip >> type >> flags >> hardware)) {
            continue;
        }
        const std::optional<uint32_t> parsed = ParseIpv4(ip);
        if (!parsed || *parsed != address) {
            continue;
        }
        unsigned value = 0;
        try {
            // The flags column is hexadecimal text such as "0x2", and stoul with base 16 accepts
            // the 0x prefix. Unparsable flags skip the line.
            value = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
        } catch (...) {
            continue;
        }
        // An incomplete or all-zero entry does not end the search, so a later complete line for
        // the same address can still match. The 17 characters are six two-digit pairs with five
        // colons.
        if ((value & kArpComplete) == 0 || hardware.size() != 17 ||
            hardware == "00:00:00:00:00:00") {
            continue;
        }
        std::transform(hardware.begin(), hardware.end(), hardware.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return hardware;
    }
    return {};
}
