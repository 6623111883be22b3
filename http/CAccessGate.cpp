/*
 * Decides whether a peer may see the live stream, files or Browse. Identify gathers the peer's
 * address, shortened agent, hardware address from the neighbour table and any UDN and name given
 * by Describe; DecideAccess then weighs the mode, the saved lists plus alsoAllowed, and the peer's
 * subnet scope. An Ask verdict opens one Question per device key with a shared AccessTicket;
 * Answer writes the device onto a list, saves, and Settle settles every ticket waiting on it.
 * mutex_ guards questions_, seen_ and described_, and each helper takes it itself, so none is
 * called with it held.
 */
#include "http/CAccessGate.h"

#include "config/CConfig.h"
#include "platform/DebugOutput.h"
#include "platform/net/Ipv4Text.h"
#include "platform/net/NeighbourTable.h"
#include "platform/sysinfo/SysInfo.h"

#include <algorithm>

namespace {

// Each IPv4 address of the machine with its mask, read anew at every call of subnets().
std::vector<LocalSubnet> MachineSubnets() {
    std::vector<LocalSubnet> out;
    for (const Ipv4Address& a : GetIpv4AddressTable()) {
        out.push_back({a.address, a.mask});
    }
    return out;
}

const char* KindName(CAccessGate::Kind kind) {
    switch (kind) {
    case CAccessGate::Kind::Live:
        return "the live stream";
    case CAccessGate::Kind::File:
        return "a file";
    case CAccessGate::Kind::Browse:
        return "Browse";
    }
    return "";
}

// Both lists without the entries that name `device`.
void DropEntriesOf(AccessLists& lists, const DeviceIdentity& device) {
    for (auto* list : {&lists.allowed, &lists.blocked}) {
        std::erase_if(*list, [&device](const AccessEntry& e) { return EntryMatches(e, device); });
    }
}

} // namespace

// Past its deadline a pending ticket reads as Denied while state_ stays Pending, so a later Settle
// still decides what it reads.
AccessTicket::State AccessTicket::Current() const {
    const State s = state_;
    if (s == State::Pending && std::chrono::steady_clock::now() >= deadline_) {
        return State::Denied;
    }
    return s;
}

CAccessGate::CAccessGate(AccessMode fallback) : subnets(MachineSubnets), fallback_(fallback) {}

// Hardware is looked up only for a peer that parses as IPv4; udn and name come only from an
// earlier Describe of the same address.
DeviceIdentity CAccessGate::Identify(const std::string& peer, const std::string& agent) {
    DeviceIdentity device;
    device.address = peer;
    device.agent = agent.substr(0, configfile::kMaxAccessText);
    if (const std::optional<uint32_t> a = ParseIpv4(peer)) {
        device.hardware = HardwareAddressOf(*a, neighbourTable);
    }
    std::lock_guard lock(mutex_);
    if (auto it = described_.find(peer); it != described_.end()) {
        device.udn = it->second.first;
        device.name = it->second.second;
    }
    return device;
}

// The hardware address when known, else the IP text; a device seen before and after its neighbour
// entry appears therefore has two keys.
std::string CAccessGate::KeyOf(const DeviceIdentity& device) {
    return device.hardware.empty() ? device.address : device.hardware;
}

// The run's override comes first, then the saved mode, then the fallback given at construction;
// SetMode writes only the saved one.
AccessMode CAccessGate::Mode() {
    if (modeOverride) {
        return *modeOverride;
    }
    return GetConfig()->Access().mode.value_or(fallback_);
}

bool CAccessGate::SetMode(AccessMode mode) {
    AccessSettings settings = GetConfig()->Access();
    settings.mode = mode;
    return GetConfig()->SaveAccess(settings);
}

// A peer on a local subnet or loopback passes; one outside is judged as under Known mode whatever
// Mode() returns, with the run's alsoAllowed added to the saved allowed list.
bool CAccessGate::AdmitsPeer(const std::string& peer) {
    const std::optional<uint32_t> a = ParseIpv4(peer);
    if (!a) {
        return false;
    }
    if (ClassifyPeer(*a, subnets()) != PeerScope::Outside) {
        return true;
    }
    // Someone the user named may come from farther away.
    const DeviceIdentity device = Identify(peer, "");
    AccessLists lists = GetConfig()->Access().lists;
    lists.allowed.insert(lists.allowed.end(), alsoAllowed.begin(), alsoAllowed.end());
    return DecideAccess(AccessMode::Known, lists, device, PeerScope::Outside) ==
           AccessVerdict::Allow;
}

CAccessGate::Admission CAccessGate::Admit(const std::string& peer, const std::string& agent,
                                          Kind kind) {
    Admission out;
    out.device = Identify(peer, agent);
    const std::optional<uint32_t> a = ParseIpv4(peer);
    // A peer that does not parse as IPv4 is judged as Outside.
    const PeerScope scope = a ? ClassifyPeer(*a, subnets()) : PeerScope::Outside;
    AccessLists lists = GetConfig()->Access().lists;
    lists.allowed.insert(lists.allowed.end(), alsoAllowed.begin(), alsoAllowed.end());
    out.verdict = DecideAccess(Mode(), lists, out.device, scope);
    if (out.verdict == AccessVerdict::Ask && questions == nullptr) {
        // Nobody here to answer (the headless server): a new device is not let in.
        out.verdict = AccessVerdict::Deny;
    }
    bool ask = false;
    if (out.verdict == AccessVerdict::Ask) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        auto it = questions_.find(KeyOf(out.device));
        if (it != questions_.end() && now >= it->second.deadline) {
            questions_.erase(it); // lapsed: a new request asks again
            it = questions_.end();
        }
        // Only the request that opens the question sets ask; later ones within the lapse share its
        // ticket, so the user is asked once per device key.
        if (it == questions_.end()) {
            const auto deadline = now + kQuestionLapse;
            it = questions_
                     .emplace(
                         KeyOf(out.device),
                         Question{out.device, std::make_shared<AccessTicket>(deadline), deadline})
                     .first;
            ask = true;
        }
        out.ticket = it->second.ticket;
    }
    if (out.verdict != AccessVerdict::Allow) {
        DebugOutputAtF(
            DebugLevel::Info, "Access: %s for %s (%s) is %s\n", KindName(kind), peer.c_str(),
            out.device.hardware.empty() ? "hardware unknown" : out.device.hardware.c_str(),
            out.verdict == AccessVerdict::Ask ? "waiting for the user" : "refused");
    }
    if (scope != PeerScope::Loopback) {
        Remember(out.device, out.verdict); // this machine is no device to list
    }
    // Called after the mutex is released, as IAccessQuestions expects no lock held.
    if (ask) {
        questions->AskAbout(out.device);
    }
    return out;
}

// Moves the device to the back with its newest verdict; past kMaxSeen the front goes, so the 129th
// distinct device drops the one heard from least recently.
void CAccessGate::Remember(const DeviceIdentity& device, AccessVerdict verdict) {
    std::lock_guard lock(mutex_);
    const std::string key = KeyOf(device);
    std::erase_if(seen_, [&key](const SeenDevice& s) { return KeyOf(s.device) == key; });
    seen_.push_back({device, verdict});
    while (seen_.size() > kMaxSeen) {
        seen_.pop_front();
    }
}

std::vector<CAccessGate::SeenDevice> CAccessGate::Seen() {
    std::lock_guard lock(mutex_);
    return {seen_.begin(), seen_.end()};
}

// A new address is taken only while fewer than kMaxSeen are described; one already described is
// always updated, with its name shortened like an agent.
void CAccessGate::Describe(const std::string& address, const std::string& udn,
                           const std::string& name) {
    std::lock_guard lock(mutex_);
    if (described_.size() < kMaxSeen || described_.count(address) != 0) {
        described_[address] = {udn, name.substr(0, configfile::kMaxAccessText)};
    }
}

bool CAccessGate::AllowPushed(const std::string& address, const std::string& udn,
                              const std::string& name) {
    // Described first so that Identify fills in the UDN and name that Answer writes into the
    // entry.
    Describe(address, udn, name);
    const DeviceIdentity device = Identify(address, "");
    const std::optional<uint32_t> a = ParseIpv4(address);
    const PeerScope scope = a ? ClassifyPeer(*a, subnets()) : PeerScope::Outside;
    AccessLists lists = GetConfig()->Access().lists;
    lists.allowed.insert(lists.allowed.end(), alsoAllowed.begin(), alsoAllowed.end());
    if (DecideAccess(Mode(), lists, device, scope) == AccessVerdict::Allow) {
        return true; // already let in: nothing to write down
    }
    return Answer(device, true);
}

bool CAccessGate::Settle(const DeviceIdentity& device, bool allow) {
    std::lock_guard lock(mutex_);
    bool any = false;
    for (auto it = questions_.begin(); it != questions_.end();) {
        const Question& q = it->second;
        // A question matches by key or by the same non-empty address, so one opened under the IP
        // text still settles once the hardware address is known.
        const bool same = KeyOf(q.device) == KeyOf(device) ||
                          (!device.address.empty() && q.device.address == device.address);
        if (same) {
            q.ticket->Settle(allow);
            it = questions_.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    // Seen devices match by key only, and take Allow or Deny in place of Ask.
    for (SeenDevice& s : seen_) {
        if (KeyOf(s.device) == KeyOf(device)) {
            s.verdict = allow ? AccessVerdict::Allow : AccessVerdict::Deny;
        }
    }
    return any;
}

bool CAccessGate::Answer(const DeviceIdentity& device, bool allow) {
    AccessSettings settings = GetConfig()->Access();
    DropEntriesOf(settings.lists, device);
    AccessEntry entry{device.hardware, device.address, device.name, device.agent};
    auto& list = allow ? settings.lists.allowed : settings.lists.blocked;
    if (list.size() >= configfile::kMaxAccessEntries) {
        list.erase(list.begin()); // the oldest answer makes room
    }
    list.push_back(entry);
    // Those waiting hear the answer even when it could not be written down.
    Settle(device, allow);
    return GetConfig()->SaveAccess(settings);
}

// Pending questions for the device are left as they are.
bool CAccessGate::Forget(const DeviceIdentity& device) {
    AccessSettings settings = GetConfig()->Access();
    DropEntriesOf(settings.lists, device);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(seen_,
                      [&device](const SeenDevice& s) { return KeyOf(s.device) == KeyOf(device); });
    }
    return GetConfig()->SaveAccess(settings);
}

// Loopback (127.x.x.x) and single-host masks are skipped, and a subnet text that repeats, as two
// addresses on one subnet would give, is listed once.
std::vector<std::string> CAccessGate::ServedSubnets() {
    std::vector<std::string> out;
    for (const LocalSubnet& s : subnets()) {
        if ((s.address >> 24) != 127 && s.mask != 0xFFFFFFFFu) {
            const std::string text = SubnetText(s);
            if (std::find(out.begin(), out.end(), text) == out.end()) {
                out.push_back(text);
            }
        }
    }
    return out;
}
