// The device host's pure parts: interface choice, description completion, SCPD reading.

#include "platform/upnp/AnnounceInterface.h"
#include "platform/upnp/DeviceDescription.h"
#include "platform/upnp/ServiceDescription.h"

#include <gtest/gtest.h>

namespace {

Ipv4Address Row(const char* name, uint32_t address) {
    return Ipv4Address{name, address, 0xFFFFFF00u};
}
constexpr uint32_t kLo = 0x7F000001u;   // 127.0.0.1
constexpr uint32_t kEth = 0xC0A80105u;  // 192.168.1.5
constexpr uint32_t kWlan = 0x0A000002u; // 10.0.0.2

struct InterfaceCase {
    const char* setting;
    std::optional<std::string> defaultRoute;
    std::vector<Ipv4Address> table;
    const char* expectedName; // null: none
    const char* expectedAddress;
    bool loopback;
};

TEST(ChooseAnnounceInterface, FollowsSettingThenDefaultRouteThenAnyThenLoopback) {
    const InterfaceCase cases[] = {
        {"",
         "eth0",
         {Row("lo", kLo), Row("wlan0", kWlan), Row("eth0", kEth)},
         "eth0",
         "192.168.1.5",
         false},
        {"wlan0",
         "eth0",
         {Row("lo", kLo), Row("wlan0", kWlan), Row("eth0", kEth)},
         "wlan0",
         "10.0.0.2",
         false},
        {"lo", "eth0", {Row("lo", kLo), Row("eth0", kEth)}, "lo", "127.0.0.1", true},
        {"", std::nullopt, {Row("lo", kLo), Row("wlan0", kWlan)}, "wlan0", "10.0.0.2", false},
        {"",
         "ppp0",
         {Row("lo", kLo), Row("eth0", kEth)},
         "eth0",
         "192.168.1.5",
         false}, // route's interface has no IPv4
        {"", std::nullopt, {Row("lo", kLo)}, "lo", "127.0.0.1", true}, // a private namespace
        {"eth9", "eth0", {Row("lo", kLo), Row("eth0", kEth)}, nullptr, nullptr, false},
        {"", std::nullopt, {}, nullptr, nullptr, false},
    };
    for (const InterfaceCase& c : cases) {
        std::string why;
        auto chosen = ChooseAnnounceInterface(c.setting, c.defaultRoute, c.table, &why);
        if (c.expectedName == nullptr) {
            EXPECT_FALSE(chosen) << c.setting;
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(chosen) << c.setting << ": " << why;
        EXPECT_EQ(chosen->name, c.expectedName);
        EXPECT_EQ(chosen->address, c.expectedAddress);
        EXPECT_EQ(chosen->loopback, c.loopback);
    }
}

TEST(ResourcePathFromUrl, AcceptsOnlyPathsBelowTheFolder) {
    const std::pair<const char*, const char*> cases[] = {
        {"ContentDirectory.xml", "ContentDirectory.xml"},
        {"/Orvella.jpg", "Orvella.jpg"},
        {"icons/big.png", "icons/big.png"},
        {"../secret", ""},
        {"a/../../b", ""},
        {"a//b", ""},
        {"./a", ""},
        {"http://host/x.xml", ""},
        {"x.xml?y", ""},
        {"x%2e%2e", ""},
        {"dir/", ""},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(ResourcePathFromUrl(url), expected) << url;
    }
}

const char* kTwoDevices = R"(<?xml version="1.0" encoding="utf-8"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
 <deviceType>urn:x:device:A:1</deviceType><UDN>uuid:a</UDN>
 <iconList><icon><url>Orvella.jpg</url></icon><icon><url>http://elsewhere/i.png</url></icon></iconList>
 <serviceList>
  <service><serviceType>urn:x:service:S:1</serviceType><serviceId>urn:x:serviceId:S</serviceId>
   <SCPDURL>S.xml</SCPDURL><controlURL></controlURL><eventSubURL/></service>
  <service><serviceType>urn:x:service:T:1</serviceType><serviceId>urn:x:serviceId:T</serviceId>
   <SCPDURL>T.xml</SCPDURL><controlURL>/given/control</controlURL><eventSubURL>/given/event</eventSubURL></service>
 </serviceList>
 <deviceList><device><deviceType>urn:x:device:B:1</deviceType><UDN>uuid:b</UDN>
  <serviceList><service><serviceType>urn:x:service:S:1</serviceType><serviceId>urn:x:serviceId:S</serviceId>
   <SCPDURL>sub/S.xml</SCPDURL></service></serviceList></device></deviceList>
</device></root>)";

TEST(PrepareDeviceDescription, FillsOnlyEmptyUrlsAndCollectsFiles) {
    DeviceDescription d;
    std::string error;
    ASSERT_TRUE(PrepareDeviceDescription(kTwoDevices, &d, &error)) << error;
    EXPECT_EQ(d.rootUdn, "uuid:a");
    EXPECT_EQ(d.rootDeviceType, "urn:x:device:A:1");
    ASSERT_EQ(d.services.size(), 3u);
    EXPECT_EQ(d.services[0].controlUrl, "/upnp/control/S");
    EXPECT_EQ(d.services[0].eventSubUrl, "/upnp/event/S");
    EXPECT_EQ(d.services[1].controlUrl, "/given/control");
    EXPECT_EQ(d.services[1].eventSubUrl, "/given/event");
    // The same service id on another device gets paths of its own.
    EXPECT_EQ(d.services[2].deviceUdn, "uuid:b");
    EXPECT_EQ(d.services[2].controlUrl, "/upnp/control/S2");
    EXPECT_EQ(d.resourceFiles,
              (std::vector<std::string>{"Orvella.jpg", "S.xml", "T.xml", "sub/S.xml"}));
    DeviceDescription again;
    ASSERT_TRUE(PrepareDeviceDescription(d.text, &again, &error)) << error;
    EXPECT_EQ(again.services[0].controlUrl, "/upnp/control/S");
    EXPECT_NE(d.text.find("<controlURL>/upnp/control/S</controlURL>"), std::string::npos);
}

TEST(PrepareDeviceDescription, RefusesWhatItCannotPublish) {
    const char* cases[] = {
        "not xml",
        "<root/>",
        "<root><device><deviceType>t</deviceType></device></root>", // no UDN
        "<root><device><UDN>u</UDN><serviceList><service><serviceType>t</serviceType>"
        "<SCPDURL>s.xml</SCPDURL></service></serviceList></device></root>", // no serviceId
        "<root><device><UDN>u</UDN><serviceList><service><serviceType>t</serviceType>"
        "<serviceId>i</serviceId><SCPDURL>../s.xml</SCPDURL></service></serviceList></device></"
        "root>",
        "<root><device><UDN>u</UDN><serviceList><service><serviceType>t</serviceType>"
        "<serviceId>i</serviceId><SCPDURL>s.xml</SCPDURL></service><service><serviceType>t</"
        "serviceType>"
        "<serviceId>i</serviceId><SCPDURL>s.xml</SCPDURL></service></serviceList></device></root>",
        "<root><device><UDN>u</UDN><iconList><icon><url>../x.png</url></icon></iconList></device></"
        "root>",
    };
    for (const char* text : cases) {
        DeviceDescription d;
        std::string error;
        EXPECT_FALSE(PrepareDeviceDescription(text, &d, &error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

TEST(ParseServiceDescription, ReadsActionsInDeclaredOrderWithTypes) {
    const char* scpd = R"(<scpd xmlns="urn:schemas-upnp-org:service-1-0"><actionList>
      <action><name>Browse</name><argumentList>
        <argument><name>ObjectID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_ObjectID</relatedStateVariable></argument>
        <argument><name>Result</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Result</relatedStateVariable></argument>
        <argument><name>StartingIndex</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Index</relatedStateVariable></argument>
      </argumentList></action></actionList>
      <serviceStateTable>
        <stateVariable sendEvents="no"><name>A_ARG_TYPE_ObjectID</name><dataType>string</dataType></stateVariable>
        <stateVariable sendEvents="no"><name>A_ARG_TYPE_Result</name><dataType>string</dataType></stateVariable>
        <stateVariable sendEvents="no"><name>A_ARG_TYPE_Index</name><dataType>ui4</dataType></stateVariable>
        <stateVariable sendEvents="yes"><name>SystemUpdateID</name><dataType>ui4</dataType></stateVariable>
      </serviceStateTable></scpd>)";
    ServiceDescription s;
    std::string error;
    ASSERT_TRUE(ParseServiceDescription(scpd, &s, &error)) << error;
    const ScpdAction* browse = s.FindAction("Browse");
    ASSERT_NE(browse, nullptr);
    ASSERT_EQ(browse->in.size(), 2u);
    EXPECT_EQ(browse->in[0].name, "ObjectID");
    EXPECT_EQ(browse->in[1].name, "StartingIndex");
    EXPECT_EQ(browse->in[1].dataType, "ui4");
    ASSERT_EQ(browse->out.size(), 1u);
    EXPECT_EQ(browse->out[0].name, "Result");
    EXPECT_EQ(s.FindAction("browse"), nullptr);
    ASSERT_NE(s.FindVariable("SystemUpdateID"), nullptr);
    EXPECT_TRUE(s.FindVariable("SystemUpdateID")->sendEvents);
    EXPECT_FALSE(s.FindVariable("A_ARG_TYPE_Index")->sendEvents);

    EXPECT_FALSE(ParseServiceDescription("<scpd><actionList><action><name>X</name><argumentList>"
                                         "<argument><name>A</name><direction>in</direction>"
                                         "<relatedStateVariable>Nope</relatedStateVariable>"
                                         "</argument></argumentList></action></actionList></scpd>",
                                         &s, &error));
    EXPECT_FALSE(ParseServiceDescription("<root/>", &s, &error));
}

} // namespace
