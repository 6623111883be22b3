// The device host's pure parts: interface choice, description completion, SCPD reading,
// argument binding, and the bounds on subscriptions and searches.

#include "platform/com/IUPnPRemoteEndpointInfo.h"
#include "platform/upnp/ActionBinding.h"
#include "platform/upnp/AnnounceInterface.h"
#include "platform/upnp/DeviceDescription.h"
#include "platform/upnp/SearchLimiter.h"
#include "platform/upnp/ServiceDescription.h"
#include "platform/upnp/SubscriptionBook.h"

#include <map>

#include <gtest/gtest.h>

namespace {

// Each row gets the same /24 mask; only the name and the address change between cases.
Ipv4Address Row(const char* name, uint32_t address) {
    return Ipv4Address{name, address, 0xFFFFFF00u};
}
constexpr uint32_t kLo = 0x7F000001u;   // 127.0.0.1
constexpr uint32_t kEth = 0xC0A80105u;  // 192.168.1.5
constexpr uint32_t kWlan = 0x0A000002u; // 10.0.0.2

// setting is the configured interface name, and "" means none was configured. defaultRoute names
// the interface that the default route uses, or is nullopt when there is no route. expectedAddress
// and loopback are only read when expectedName is set.
struct InterfaceCase {
    const char* setting;
    std::optional<std::string> defaultRoute;
    std::vector<Ipv4Address> table;
    const char* expectedName; // null: none
    const char* expectedAddress;
    bool loopback;
};

// The cases in order: with no setting, the route's interface is chosen. A setting wins over the
// route, even when it names lo, which is then marked loopback. With no route, the first
// non-loopback row is used. A route through an interface with no row falls back to eth0. A table
// holding only lo gives lo. A setting that names a missing interface gives nothing, with no
// fallback, and so does an empty table.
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
        // When nothing is chosen, why must explain it; on success it is only printed if the check
        // fails.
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

// A leading slash is dropped and subfolders are kept. Any "..", empty segment, "." segment,
// scheme, query, percent escape, trailing slash or empty input gives "", which callers take as a
// refusal.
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

// Root device A has service S, with an empty controlURL and a self-closed eventSubURL, and service
// T, with both URLs given. Embedded device B reuses S's serviceId. The icon list mixes a local
// file with an absolute URL on another host.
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

// Empty URLs become /upnp/control/ and /upnp/event/ followed by the last part of the serviceId,
// and given URLs are kept. B's S would collide with A's, so it gets "S2". resourceFiles lists the
// local icon and then each SCPDURL in document order, and leaves out the absolute icon URL.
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
    // Feeding the completed text back in changes nothing, and d.text itself now carries the
    // filled-in URLs.
    DeviceDescription again;
    ASSERT_TRUE(PrepareDeviceDescription(d.text, &again, &error)) << error;
    EXPECT_EQ(again.services[0].controlUrl, "/upnp/control/S");
    EXPECT_NE(d.text.find("<controlURL>/upnp/control/S</controlURL>"), std::string::npos);
}

// Refused in order: text that is not XML, a root without a device, a device without a UDN, a
// service without a serviceId, an SCPDURL leaving the folder, one serviceId used twice on the same
// device, and an icon URL leaving the folder. Each refusal must also set error.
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

// Out arguments are split from in arguments while each keeps its document order, even though
// Result sits between the two ins. Each argument takes its dataType from its relatedStateVariable,
// action names are case-sensitive, and sendEvents is read per variable.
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

    // The same ServiceDescription is reused after a success. An argument naming an undeclared
    // state variable fails the parse, and so does a root other than scpd.
    EXPECT_FALSE(ParseServiceDescription("<scpd><actionList><action><name>X</name><argumentList>"
                                         "<argument><name>A</name><direction>in</direction>"
                                         "<relatedStateVariable>Nope</relatedStateVariable>"
                                         "</argument></argumentList></action></actionList></scpd>",
                                         &s, &error));
    EXPECT_FALSE(ParseServiceDescription("<root/>", &s, &error));
}

} // namespace

// Every bracketed URL in the callback must use http and name exactly the peer's host; port and
// path are free, and several URLs pass only if all of them do. Missing brackets, an unclosed
// bracket, a longer hostname, user info before '@', https or an empty peer all refuse.
TEST(SubscriptionBook, CallbackMustNameTheSubscriberItself) {
    const struct {
        const char* callback;
        bool accepted;
    } cases[] = {
        {"<http://127.0.0.1:5000/event>", true},
        {"<http://127.0.0.1/>", true},
        {"<HTTP://127.0.0.1:5000/a><http://127.0.0.1:6000/b>", true},
        {"<http://127.0.0.2:5000/event>", false},                // a third host
        {"<http://127.0.0.1:5000/a><http://10.9.8.7/b>", false}, // one of them elsewhere
        {"<http://127.0.0.1.evil:80/>", false},
        {"<http://127.0.0.1@10.9.8.7/>", false}, // user part hides the host
        {"<https://127.0.0.1/>", false},
        {"<http://127.0.0.1/", false}, // unterminated
        {"http://127.0.0.1/", false},  // no brackets
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SubscriptionBook::CallbackIsPeers(c.callback, "127.0.0.1"), c.accepted)
            << c.callback;
    }
    EXPECT_FALSE(SubscriptionBook::CallbackIsPeers("<http://127.0.0.1/>", ""));
}

// The peer's kMaxPerPeer subscriptions alternate between "svc" and "other", so the per-peer bound
// counts across services and blocks even a service never used. After one cancel and re-accept, p0
// expires at now+1s and p1 is renewed to the same moment. At now+2s both have run out and room
// opens again.
TEST(SubscriptionBook, BoundsSubscriptionsPerPeerAndPerServiceUntilTheyEnd) {
    SubscriptionBook book;
    auto now = SubscriptionBook::Clock::now();
    auto later = now + std::chrono::seconds(300);
    for (size_t i = 0; i < SubscriptionBook::kMaxPerPeer; ++i) {
        ASSERT_TRUE(book.HasRoom("svc", "10.0.0.1", now));
        book.Accepted("uuid:p" + std::to_string(i), i % 2 ? "svc" : "other", "10.0.0.1", later);
    }
    EXPECT_FALSE(book.HasRoom("svc", "10.0.0.1", now));   // the peer has its share
    EXPECT_FALSE(book.HasRoom("third", "10.0.0.1", now)); // on every service
    EXPECT_TRUE(book.HasRoom("svc", "10.0.0.2", now));    // others are not held up
    book.Cancelled("uuid:p0");
    EXPECT_TRUE(book.HasRoom("svc", "10.0.0.1", now));
    book.Accepted("uuid:p0", "svc", "10.0.0.1", now + std::chrono::seconds(1));
    EXPECT_FALSE(book.HasRoom("svc", "10.0.0.1", now));
    // An expired subscription frees its place, a renewed one keeps it.
    book.Renewed("uuid:p1", now + std::chrono::seconds(1));
    EXPECT_TRUE(book.HasRoom("svc", "10.0.0.1", now + std::chrono::seconds(2)));

    SubscriptionBook many;
    for (size_t i = 0; i < SubscriptionBook::kMaxPerService; ++i) {
        // Each i gives a distinct address (i/200, i%200), so no peer reaches its own bound and
        // only the per-service bound can stop the loop.
        std::string peer = "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200);
        ASSERT_TRUE(many.HasRoom("svc", peer, now));
        many.Accepted("uuid:s" + std::to_string(i), "svc", peer, later);
    }
    // A full "svc" refuses a brand-new peer, but the same peer still has room on another service.
    EXPECT_FALSE(many.HasRoom("svc", "10.2.0.1", now));
    EXPECT_TRUE(many.HasRoom("other", "10.2.0.1", now));
}

// From one source at one instant, exactly kPerSourcePerSecond of 100 searches are admitted; the
// same source is admitted again one second later, and another source is unaffected.
TEST(SearchLimiter, AnswersAFewSearchesPerSourceAndBoundsTheTotal) {
    SearchLimiter limiter;
    auto now = SearchLimiter::Clock::now();
    int admitted = 0;
    for (int i = 0; i < 100; ++i) {
        admitted += limiter.Admit("10.0.0.1", now) ? 1 : 0;
    }
    EXPECT_EQ(admitted, SearchLimiter::kPerSourcePerSecond);
    EXPECT_TRUE(limiter.Admit("10.0.0.2", now)); // another source still gets answers
    EXPECT_TRUE(limiter.Admit("10.0.0.1", now + std::chrono::seconds(1)));

    // Forged sources, each new: the total bound holds.
    SearchLimiter forged;
    // Each of the 1000 searches comes from a new address, so no per-source limit applies, and the
    // total per second alone caps admissions at kTotalPerSecond.
    admitted = 0;
    for (int i = 0; i < 1000; ++i) {
        admitted +=
            forged.Admit("10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250), now)
                ? 1
                : 0;
    }
    EXPECT_EQ(admitted, SearchLimiter::kTotalPerSecond);
}

// A member with every kind of parameter: the endpoint object, two in, an in-out, an out
// and a return value.
const MemberInfo& BindMember() {
    // Parameter 0 has no SCPD argument and receives an endpoint object for the peer. Name, Count
    // and Level line up with the three declared ins, and Level, Done and Total line up with the
    // three declared outs; the RetVal is answered, not passed in args.
    static const MemberInfo member{7,
                                   "Act",
                                   MemberKind::Method,
                                   VarType::Empty,
                                   {{"remote", VarType::Unknown, ParamDir::In},
                                    {"Name", VarType::String, ParamDir::In},
                                    {"Count", VarType::UInt32, ParamDir::In},
                                    {"Level", VarType::Int32, ParamDir::InOut},
                                    {"Done", VarType::Bool, ParamDir::Out},
                                    {"Total", VarType::UInt32, ParamDir::RetVal}},
                                   nullptr};
    return member;
}

// Outs are matched to the member by position, not by name: "LevelOut" answers the in-out Level.
ScpdAction BindDeclared() {
    ScpdAction a;
    a.name = "Act";
    a.in = {{"Name", "A_Name", "string"}, {"Count", "A_Count", "ui4"}, {"Level", "A_Level", "i4"}};
    a.out = {
        {"LevelOut", "A_Level", "i4"}, {"Done", "A_Done", "boolean"}, {"Total", "A_Count", "ui4"}};
    return a;
}

// A bound call has five args: the endpoint, Name, Count, Level and Done; the RetVal is passed to
// ActionResponse separately. The refused cases leave out Name, give ui4 a negative value, give i4
// a fraction, and give ui4 a number above 4294967295.
TEST(BindAction, LaysArgumentsOntoTheMemberAndAnswersInDeclaredOrder) {
    const struct {
        std::map<std::string, std::string> given;
        BindStatus expected;
    } cases[] = {
        {{{"Name", "x & y"}, {"Count", "3"}, {"Level", "-2"}}, BindStatus::Bound},
        {{{"Name", ""}, {"Count", "0"}, {"Level", "0"}},
         BindStatus::Bound},                                          // empty text is a value
        {{{"Count", "3"}, {"Level", "-2"}}, BindStatus::InvalidArgs}, // missing
        {{{"Name", "x"}, {"Count", "-3"}, {"Level", "1"}}, BindStatus::InvalidArgs},
        {{{"Name", "x"}, {"Count", "3"}, {"Level", "1.5"}}, BindStatus::InvalidArgs},
        {{{"Name", "x"}, {"Count", "99999999999"}, {"Level", "1"}}, BindStatus::InvalidArgs},
    };
    for (const auto& c : cases) {
        BoundAction bound;
        auto given = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.given.find(name);
            return it == c.given.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        ASSERT_EQ(BindAction(BindMember(), BindDeclared(), given, "192.0.2.7", &bound), c.expected);
        if (c.expected != BindStatus::Bound) {
            continue;
        }
        ASSERT_EQ(bound.args.size(), 5u);
        // The endpoint object carries the peer address that BindAction was given.
        ComPtr<IUPnPRemoteEndpointInfo> endpoint =
            ComPtr<IUnknown>(bound.args[0].AsUnknown()).As<IUPnPRemoteEndpointInfo>();
        ASSERT_TRUE(endpoint);
        std::string remote;
        endpoint->GetStringValue("RemoteAddress", &remote);
        EXPECT_EQ(remote, "192.0.2.7");
        EXPECT_EQ(*bound.args[1].AsString(), c.given.at("Name"));
        // The member ran: it changed the in-out value and left "Done" without a value.
        bound.args[3] = Variant(int32_t{41});
        auto answer = ActionResponse(BindDeclared(), bound, Variant(uint32_t{9}));
        EXPECT_EQ(answer, (std::vector<std::pair<std::string, std::string>>{
                              {"LevelOut", "41"}, {"Done", "0"}, {"Total", "9"}}));
    }
}

// "all" supplies "1" for every name, so a missing value can never be the cause. Only the count of
// declared ins (one fewer or one more than three) or of outs (one fewer) makes these Mismatch.
TEST(BindAction, MembersThatDoNotFitTheirDeclarationAreMismatches) {
    auto all = [](const std::string&) -> std::optional<std::string> { return "1"; };
    ScpdAction fewerIn = BindDeclared();
    fewerIn.in.pop_back();
    ScpdAction moreIn = BindDeclared();
    moreIn.in.push_back({"Extra", "A_Count", "ui4"});
    ScpdAction fewerOut = BindDeclared();
    fewerOut.out.pop_back();
    for (const ScpdAction& declared : {fewerIn, moreIn, fewerOut}) {
        BoundAction bound;
        EXPECT_EQ(BindAction(BindMember(), declared, all, "", &bound), BindStatus::Mismatch);
    }
}

// The text after '#' in SOAPACTION, with or without quotes, must equal the name of the element
// inside the envelope's Body. A header without '#', text that is not XML, an envelope without a
// Body, or a bare element with no envelope are all refused.
TEST(SoapBodyNamesAction, AcceptsOnlyAnEnvelopeWhoseBodyHoldsTheNamedAction) {
    const std::string good =
        R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
        R"(<s:Body><u:Browse xmlns:u="urn:x:service:S:1"/></s:Body></s:Envelope>)";
    const struct {
        std::string body;
        const char* soapAction;
        bool accepted;
    } cases[] = {
        {good, "\"urn:x:service:S:1#Browse\"", true},
        {good, "urn:x:service:S:1#Browse", true},
        {good, "\"urn:x:service:S:1#Search\"", false}, // another action than the body's
        {good, "\"urn:x:service:S:1\"", false},        // no action named
        {"<not xml", "\"urn:x:service:S:1#Browse\"", false},
        {"<s:Envelope xmlns:s=\"e\"><s:Header/></s:Envelope>", "\"u#Browse\"", false},
        {"<Browse/>", "\"u#Browse\"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SoapBodyNamesAction(c.body, c.soapAction), c.accepted)
            << c.soapAction << " " << c.body;
    }
}
