/*
 * Decides whether a device may watch, and supplies the conversions the settings need around that
 * decision. ClassifyPeer places a peer's IPv4 address against this machine's subnets. DecideAccess
 * combines that scope with the two lists and the policy, using EntryMatches to find the device on
 * each list. The remaining functions convert between the modes, hardware addresses and subnets and
 * the text the settings file holds.
 */
#include "config/AccessPolicy.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>

bool EntryMatches(const AccessEntry& entry, const DeviceIdentity& device) {
    // A hardware address on the entry decides alone: a device at the same network address but with
    // different or unknown ("") hardware does not match.
    if (!entry.hardware.empty()) {
        return entry.hardware == device.hardware;
    }
    // An entry without a hardware address stands for whatever holds its address, unless
    // the device there is known to be another one (hardware addresses are compared only
    // when both are known, and then the entry had none).
    return !entry.address.empty() && entry.address == device.address;
}

AccessVerdict DecideAccess(AccessMode mode, const AccessLists& lists, const DeviceIdentity& device,
                           PeerScope scope) {
    if (scope == PeerScope::Loopback) {
        return AccessVerdict::Allow;
    }
    auto on = [&device](const std::vector<AccessEntry>& list) {
        return std::any_of(list.begin(), list.end(),
                           [&device](const AccessEntry& e) { return EntryMatches(e, device); });
    };
    // Blocked is looked at before allowed, so a device on both lists is denied.
    if (on(lists.blocked)) {
        return AccessVerdict::Deny;
    }
    if (on(lists.allowed)) {
        return AccessVerdict::Allow;
    }
    if (scope == PeerScope::Outside) {
        return AccessVerdict::Deny;
    }
    switch (mode) {
    case AccessMode::Allow:
        return AccessVerdict::Allow;
    case AccessMode::Ask:
        return AccessVerdict::Ask;
    // Known admits only listed devices, and those were answered above; e.g. a Local device on
    // neither list under Known ends in Deny.
    case AccessMode::Known:
        break;
    }
    return AccessVerdict::Deny;
}

PeerScope ClassifyPeer(uint32_t peer, const std::vector<LocalSubnet>& subnets) {
    if ((peer >> 24) == 127) {
        return PeerScope::Loopback;
    }
    if ((peer >> 16) == 0xA9FE) {
        return PeerScope::Local; // 169.254.0.0/16
    }
    // Own addresses get a pass of their own before any subnet test, because each own address also
    // lies inside its own subnet and would otherwise come out as Local.
    for (const LocalSubnet& s : subnets) {
        if (peer == s.address) {
            return PeerScope::Loopback; // one of this machine's own addresses
        }
    }
    for (const LocalSubnet& s : subnets) {
        // A host route (/32) or an unset mask makes no subnet of neighbours.
        if (s.mask != 0 && s.mask != 0xFFFFFFFFu && (peer & s.mask) == (s.address & s.mask)) {
            return PeerScope::Local;
        }
    }
    return PeerScope::Outside;
}

const char* AccessModeName(AccessMode mode) {
    switch (mode) {
    case AccessMode::Ask:
        return "ask";
    case AccessMode::Known:
        return "known";
    case AccessMode::Allow:
        return "allow";
    }
    return "ask";
}

bool ParseAccessMode(const std::string& word, AccessMode& out) {
    for (AccessMode m : {AccessMode::Ask, AccessMode::Known, AccessMode::Allow}) {
        if (word == AccessModeName(m)) {
            out = m;
            return true;
        }
    }
    return false;
}

std::string CanonicalHardwareAddress(const std::string& text) {
    if (text.size() != 17) {
        return {};
    }
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Positions 2, 5, 8, 11 and 14 must be ':' and every other one a hexadecimal digit; e.g.
        // "AA:bb:0C:dd:EE:ff" gives "aa:bb:0c:dd:ee:ff".
        if (i % 3 == 2) {
            if (c != ':') {
                return {};
            }
        } else if (std::isxdigit(c) == 0) {
            return {};
        }
        out += static_cast<char>(std::tolower(c));
    }
    return out;
}

std::string SubnetText(const LocalSubnet& subnet) {
    const uint32_t a = subnet.address & subnet.mask;
    char text[24];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                  a & 0xFF, std::popcount(subnet.mask));
    return text;
}
