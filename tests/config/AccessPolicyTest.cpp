/*
 * Checks the rules that decide whether a peer device may use the server, and how those rules are
 * stored in the settings file. The first tests call the free functions directly. ClassifyPeer
 * turns a peer address and this machine's subnets into a scope. EntryMatches compares one list
 * entry with a device, and DecideAccess combines mode, lists, device and scope into a verdict.
 * HardwareAddressOf reads an ARP-style table from a file. AccessSettingsTest then drives CConfig's
 * Load, Access, Save and SaveAccess on a whole settings file with an injected <Access> element,
 * checking the parsed values and the exact bytes written back.
 */
#include "config/AccessPolicy.h"
#include "FakeMachine.h"
#include "TempDir.h"
#include "config/CConfig.h"
#include "platform/net/NeighbourTable.h"

#include <gtest/gtest.h>

namespace {

// Packs four octets into one host-order address with the first octet highest, so Ip(192, 168, 1,
// 20) is 0xC0A80114; constexpr lets it fill the case tables.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// A listed device that carries a hardware address, so the second test expects it to be matched by
// that address alone.
const AccessEntry kFriend{"aa:bb:cc:00:00:01", "192.168.1.20", "Living room", ""};
// An entry without a hardware address, so it can only be matched by its network address.
const AccessEntry kStranger{"", "192.168.1.31", "", ""};

// Fills only the two fields the policy compares; any other members keep their defaults.
DeviceIdentity Device(std::string hardware, std::string address) {
    DeviceIdentity d;
    d.hardware = std::move(hardware);
    d.address = std::move(address);
    return d;
}

// Read together, the rows say that loopback is always allowed and a blocked device is otherwise
// denied. A listed device is allowed from anywhere. An unlisted device follows the mode only on
// the local network (Ask asks, Known denies, Allow allows) and is denied from outside.
TEST(AccessPolicy, PolicyTimesListsTimesWhereThePeerIs) {
    const AccessLists lists{{kFriend}, {kStranger}};
    const DeviceIdentity allowed = Device("aa:bb:cc:00:00:01", "192.168.1.20");
    const DeviceIdentity blocked = Device("", "192.168.1.31");
    const DeviceIdentity unknown = Device("aa:bb:cc:00:00:09", "192.168.1.40");
    using V = AccessVerdict;
    struct Case {
        AccessMode mode;
        const DeviceIdentity& device;
        PeerScope scope;
        V verdict;
    } cases[] = {
        {AccessMode::Ask, allowed, PeerScope::Local, V::Allow},
        {AccessMode::Ask, blocked, PeerScope::Local, V::Deny},
        {AccessMode::Ask, unknown, PeerScope::Local, V::Ask},
        {AccessMode::Known, allowed, PeerScope::Local, V::Allow},
        {AccessMode::Known, blocked, PeerScope::Local, V::Deny},
        {AccessMode::Known, unknown, PeerScope::Local, V::Deny},
        {AccessMode::Allow, allowed, PeerScope::Local, V::Allow},
        {AccessMode::Allow, blocked, PeerScope::Local, V::Deny},
        {AccessMode::Allow, unknown, PeerScope::Local, V::Allow},
        // Outside the local subnets only a device the user named gets in.
        {AccessMode::Allow, unknown, PeerScope::Outside, V::Deny},
        {AccessMode::Ask, unknown, PeerScope::Outside, V::Deny},
        {AccessMode::Known, allowed, PeerScope::Outside, V::Allow},
        {AccessMode::Allow, blocked, PeerScope::Outside, V::Deny},
        // This machine itself is always served, whatever the lists say.
        {AccessMode::Known, unknown, PeerScope::Loopback, V::Allow},
        {AccessMode::Known, blocked, PeerScope::Loopback, V::Allow},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecideAccess(c.mode, lists, c.device, c.scope), c.verdict)
            << AccessModeName(c.mode) << " " << c.device.address << " scope "
            << static_cast<int>(c.scope);
    }
}

// A device whose hardware address matches a listed one keeps its place after a new lease, and
// another device on the old address does not inherit it. An entry without hardware falls back to
// the network address, whatever hardware the device reports.
TEST(AccessPolicy, HardwareAddressOutlivesANewNetworkAddress) {
    struct Case {
        DeviceIdentity device;
        bool matchesFriend;
        bool matchesStranger;
    } cases[] = {
        {Device("aa:bb:cc:00:00:01", "192.168.1.77"), true, false}, // new lease, same device
        {Device("aa:bb:cc:00:00:02", "192.168.1.20"), false,
         false},                                    // friend's old address, other device
        {Device("", "192.168.1.20"), false, false}, // hardware unknown: not proven
        {Device("aa:bb:cc:00:00:05", "192.168.1.31"), false, true}, // stranger kept by address
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EntryMatches(kFriend, c.device), c.matchesFriend) << c.device.address;
        EXPECT_EQ(EntryMatches(kStranger, c.device), c.matchesStranger) << c.device.address;
    }
}

// The subnets are (address, mask) pairs of this machine. The cases expect any of those own
// addresses, and any 127.x address, to be Loopback. A peer inside a subnet is Local, and so is the
// 169.254 range that no subnet lists. Everything else is Outside, including the neighbour next to
// a /32 host route.
TEST(AccessPolicy, PeersAreLoopbackLocalOrOutside) {
    const std::vector<LocalSubnet> subnets = {{Ip(192, 168, 1, 5), Ip(255, 255, 255, 0)},
                                              {Ip(10, 9, 8, 7), 0xFFFFFFFFu}, // a host route
                                              {Ip(127, 0, 0, 1), Ip(255, 0, 0, 0)}};
    struct Case {
        uint32_t peer;
        PeerScope scope;
    } cases[] = {
        {Ip(127, 0, 0, 1), PeerScope::Loopback},   {Ip(127, 9, 9, 9), PeerScope::Loopback},
        {Ip(192, 168, 1, 5), PeerScope::Loopback}, {Ip(10, 9, 8, 7), PeerScope::Loopback},
        {Ip(192, 168, 1, 200), PeerScope::Local},  {Ip(169, 254, 3, 4), PeerScope::Local},
        {Ip(192, 168, 2, 1), PeerScope::Outside},  {Ip(10, 9, 8, 6), PeerScope::Outside},
        {Ip(198, 19, 0, 2), PeerScope::Outside},   {Ip(8, 8, 8, 8), PeerScope::Outside},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyPeer(c.peer, subnets), c.scope) << std::hex << c.peer;
    }
    EXPECT_EQ(SubnetText(subnets[0]), "192.168.1.0/24");
}

// The file uses the /proc/net/arp column layout. The 0x2 entry must come back lowercased, and the
// 0x6 entry, which also has the 0x2 bit, is returned too. The 0x0 entry, an absent address and a
// missing file all give an empty string; the garbage line must not stop the scan.
TEST(AccessPolicy, NeighbourTableGivesCompleteEntriesOnly) {
    TempDir dir;
    dir.Write("arp",
              "IP address       HW type     Flags       HW address            Mask     Device\n"
              "192.168.1.20     0x1         0x2         AA:BB:CC:00:00:01     *        eth0\n"
              "192.168.1.21     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
              "192.168.1.22     0x1         0x6         aa:bb:cc:00:00:03     *        eth0\n"
              "garbage\n");
    const std::string path = dir.Path() + "arp";
    EXPECT_EQ(HardwareAddressOf(Ip(192, 168, 1, 20), path), "aa:bb:cc:00:00:01");
    EXPECT_EQ(HardwareAddressOf(Ip(192, 168, 1, 21), path), "");
    EXPECT_EQ(HardwareAddressOf(Ip(192, 168, 1, 22), path), "aa:bb:cc:00:00:03");
    EXPECT_EQ(HardwareAddressOf(Ip(192, 168, 1, 23), path), "");
    EXPECT_EQ(HardwareAddressOf(Ip(192, 168, 1, 20), dir.Path() + "none"), "");
}

// --- the <Access> element of the settings file ---

const char* kFile = R"(<?xml version="1.0"?>
<!-- kept -->
<Orvella>
  <App showoptions="0" startup="0" aero="0"/>
  <Display full="1" scalewidth="0" scaleheight="0" aspectratiomode="2" scale="0" tv="0" layered="0"/>
  <Stream video="1" audio="1" f="400" g="3" net="0" cpu1="85" cpu2="90"/>
  <Server port="8213" scaninterval="60000" scannetwork="0" versionurl=""><Type ext="mp4" mime="video/mp4"/></Server>
  ACCESS<Devices>
  <Device name="Default">
    <source interval="1" queuesize="2" sidebar="3" topbar="4"/>
    <video type="1" bitrate="4000000" highbitrate="20000000" lowbitrate="1000000" iptvbitrate="5000000"/>
    <audio type="7" bitrate="128000" samplerate="48000" samplesize="16"/>
    <mux type="1"/>
    <http agent="Default" mime="video/vnd.dlna.mpeg-tts"/>
  </Device>
  </Devices>
</Orvella>
)";

class AccessSettingsTest : public ::testing::Test {
protected:
    std::unique_ptr<CConfig> Make(const std::string& access) {
        std::string text = kFile;
        // 6 is the length of "ACCESS"; an empty argument simply removes the placeholder.
        text.replace(text.find("ACCESS"), 6, access);
        dir.Write("app/OVConfig.ovx", text);
        auto cfg = std::make_unique<CConfig>(std::make_unique<FakeMachine>(), dir.Path() + "app/",
                                             dir.Path() + "common/", dir.Path() + "autostart/",
                                             "/usr/bin/orvella");
        return cfg;
    }
    std::string File() const { return dir.Read("app/OVConfig.ovx"); }
    TempDir dir;
};

// With no <Access> element the mode stays empty rather than defaulted, and Save must leave every
// byte as it was.
TEST_F(AccessSettingsTest, AFileWithoutAccessLoadsAndSavesUnchanged) {
    auto cfg = Make("");
    ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
    EXPECT_FALSE(cfg->Access().mode.has_value());
    EXPECT_TRUE(cfg->Access().lists.allowed.empty());
    const std::string before = File();
    ASSERT_TRUE(cfg->Save()) << cfg->SaveError();
    EXPECT_EQ(File(), before);
}

// Reading lowercases the hardware address and decodes &amp;. SaveAccess then rewrites only the
// element: bytes before its start and after its end tag stay identical. A name holding quotes and
// angle brackets must survive being written and read back.
TEST_F(AccessSettingsTest, ListsAreReadAndWrittenBackAloneInTheirElement) {
    auto cfg = Make("<Access policy=\"known\">\n"
                    "    <Allowed hardware=\"AA:BB:CC:00:00:01\" address=\"192.168.1.20\" "
                    "name=\"Living &amp; room\"/>\n"
                    "    <Blocked address=\"192.168.1.31\" agent=\"Neighbour TV\"/>\n"
                    "  </Access>\n  ");
    ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
    AccessSettings s = cfg->Access();
    ASSERT_EQ(s.mode, AccessMode::Known);
    ASSERT_EQ(s.lists.allowed.size(), 1u);
    EXPECT_EQ(s.lists.allowed[0].hardware, "aa:bb:cc:00:00:01");
    EXPECT_EQ(s.lists.allowed[0].name, "Living & room");
    ASSERT_EQ(s.lists.blocked.size(), 1u);
    EXPECT_EQ(s.lists.blocked[0].agent, "Neighbour TV");

    const std::string before = File();
    const size_t from = before.find("<Access");
    // 9 is the length of "</Access>", so `to` is the first byte after the element.
    const size_t to = before.find("</Access>") + 9;
    s.mode = AccessMode::Ask;
    s.lists.blocked.clear();
    s.lists.allowed.push_back({"", "192.168.1.44", "Kitchen \"TV\" <2>", "UA/1"});
    ASSERT_TRUE(cfg->SaveAccess(s)) << cfg->SaveError();
    const std::string after = File();
    // Before and after the element every byte is as it was.
    EXPECT_EQ(after.substr(0, from), before.substr(0, from));
    // The part after the element keeps its size, so it is cut from the end of the new text at the
    // old tail's length.
    EXPECT_EQ(after.substr(after.size() - (before.size() - to)), before.substr(to));

    // Make writes kFile again, so the saved text is put back before Load reads it.
    auto again = Make("");
    dir.Write("app/OVConfig.ovx", after);
    ASSERT_TRUE(again->Load()) << again->LoadError();
    const AccessSettings read = again->Access();
    EXPECT_EQ(read.mode, AccessMode::Ask);
    ASSERT_EQ(read.lists.allowed.size(), 2u);
    EXPECT_EQ(read.lists.allowed[1].name, "Kitchen \"TV\" <2>");
    EXPECT_TRUE(read.lists.blocked.empty());

    // Emptied lists leave an empty element, and a second save does not add another.
    ASSERT_TRUE(again->SaveAccess({AccessMode::Allow, {}}));
    ASSERT_TRUE(again->SaveAccess({AccessMode::Known, {}}));
    const std::string last = File();
    // find equal to rfind means the tag occurs once; the next check proves it is present and
    // self-closing.
    EXPECT_EQ(last.find("<Access"), last.rfind("<Access"));
    EXPECT_NE(last.find("<Access policy=\"known\"/>"), std::string::npos);
}

// With no element in the file, SaveAccess inserts one just before the root's closing tag, indented
// by two spaces; empty name and agent are left out of the entry.
TEST_F(AccessSettingsTest, SavingAddsTheElementToAFileWithoutIt) {
    auto cfg = Make("");
    ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
    const std::string before = File();
    ASSERT_TRUE(
        cfg->SaveAccess({AccessMode::Ask, {{{"aa:bb:cc:00:00:07", "192.168.1.9", "", ""}}, {}}}))
        << cfg->SaveError();
    const std::string after = File();
    const size_t at = before.find("</Orvella>");
    EXPECT_EQ(after.substr(0, at), before.substr(0, at));
    EXPECT_NE(after.find("  <Access policy=\"ask\">\n    <Allowed hardware=\"aa:bb:cc:00:00:07\" "
                         "address=\"192.168.1.9\"/>\n  </Access>\n</Orvella>"),
              std::string::npos)
        << after;
}

TEST_F(AccessSettingsTest, BadValuesAreRefusedWithTheirLine) {
    const char* cases[] = {
        "<Access policy=\"sometimes\"/>",
        "<Access/>",
        "<Access policy=\"ask\"><Allowed hardware=\"aa:bb:cc:00:00\"/></Access>",
        "<Access policy=\"ask\"><Allowed address=\"192.168.1.300\"/></Access>",
        "<Access policy=\"ask\"><Blocked name=\"no address\"/></Access>",
        "<Access policy=\"ask\"><Blocked address=\"1.2.3.4\" name=\"NAME\"/></Access>",
    };
    for (std::string c : cases) {
        if (auto at = c.find("NAME"); at != std::string::npos) {
            c.replace(at, 4, std::string(300, 'x'));
        }
        auto cfg = Make(c);
        EXPECT_FALSE(cfg->Load()) << c;
        EXPECT_NE(cfg->LoadError().find("line 8"), std::string::npos) << cfg->LoadError();
    }
    // Too many entries.
    std::string many = "<Access policy=\"ask\">";
    for (int i = 0; i < 257; ++i) {
        many += "<Allowed address=\"10.0." + std::to_string(i / 200) + "." +
                std::to_string(i % 200) + "\"/>";
    }
    auto cfg = Make(many + "</Access>");
    EXPECT_FALSE(cfg->Load());
}

} // namespace
