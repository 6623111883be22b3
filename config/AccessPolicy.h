#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Who may watch: the pure decision over a device, the user's policy and lists, and where
// the device sits on the network. No I/O here; callers gather the facts.

// The user's policy for devices on neither list.
enum class AccessMode { Ask, Known, Allow };
// What a request of a device gets.
enum class AccessVerdict { Allow, Ask, Deny };
// Where a peer is, seen from this machine.
enum class PeerScope { Loopback, Local, Outside };

// What is known of a device. The hardware address is the strongest mark (addresses from
// DHCP change), then the network address; agent, UDN and name describe it to the user.
struct DeviceIdentity {
    std::string hardware; // "aa:bb:cc:dd:ee:ff" in lower case; "" when unknown
    std::string address;  // dotted decimal
    std::string agent;    // the User-Agent of its request
    std::string udn;      // a renderer the control point found
    std::string name;     // its friendly name
};

// One device the user allowed or blocked, as the settings keep it.
struct AccessEntry {
    std::string hardware; // "" when the neighbour table did not know it
    std::string address;
    std::string name;
    std::string agent;
};

struct AccessLists {
    std::vector<AccessEntry> allowed;
    std::vector<AccessEntry> blocked;
};

// An entry names a device by its hardware address when it has one (the device keeps it
// whatever address it gets), else by its network address; agent and name only describe.
bool EntryMatches(const AccessEntry& entry, const DeviceIdentity& device);

// Loopback is always served; a blocked device never; an allowed one always (also from
// outside the local subnets, as the user named it); outside the local subnets no one
// else; on them, what the policy says.
AccessVerdict DecideAccess(AccessMode mode, const AccessLists& lists, const DeviceIdentity& device,
                           PeerScope scope);

// One of this machine's IPv4 subnets (host byte order).
struct LocalSubnet {
    uint32_t address = 0;
    uint32_t mask = 0;
};
// Loopback (127/8 or one of this machine's own addresses), Local (link-local 169.254/16, or on the
// subnet of one of `subnets`), else Outside.
PeerScope ClassifyPeer(uint32_t peer, const std::vector<LocalSubnet>& subnets);

// "ask", "known", "allow"; and back (nullopt-like: false when the word is none of them).
const char* AccessModeName(AccessMode mode);
bool ParseAccessMode(const std::string& word, AccessMode& out);
// Canonical "aa:bb:cc:dd:ee:ff" of a hardware address in any letter case; "" when the
// text is not six two-digit hexadecimal groups separated by ':'.
std::string CanonicalHardwareAddress(const std::string& text);
// "A.B.C.D/N" of a subnet.
std::string SubnetText(const LocalSubnet& subnet);
