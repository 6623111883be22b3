// The device host, driven from the network side. Runs only inside a private
// network namespace (scripts/netns-test): it announces over SSDP.

#include "EchoDevice.h"
#include "UpnpTestTools.h"

#include "platform/com/ThreadApartment.h"
#include "platform/sync/Event.h"
#include "platform/upnp/ConnectionLimit.h"
#include "platform/upnp/SearchLimiter.h"
#include "platform/upnp/SubscriptionBook.h"
#include "platform/upnp/UPnPRegistrar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The SCPD leaves out Undeclared, and Echo has no argument for the endpoint parameter of
// EchoService. Text and Counter are evented while Hidden is not, which the event tests check.
const char* kScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<actionList>
<action><name>Echo</name><argumentList>
<argument><name>Text</name><direction>in</direction><relatedStateVariable>A_Text</relatedStateVariable></argument>
<argument><name>Count</name><direction>in</direction><relatedStateVariable>A_Count</relatedStateVariable></argument>
<argument><name>Delta</name><direction>in</direction><relatedStateVariable>A_Delta</relatedStateVariable></argument>
<argument><name>Flag</name><direction>in</direction><relatedStateVariable>A_Flag</relatedStateVariable></argument>
<argument><name>Blob</name><direction>in</direction><relatedStateVariable>A_Blob</relatedStateVariable></argument>
<argument><name>TextOut</name><direction>out</direction><relatedStateVariable>A_Text</relatedStateVariable></argument>
<argument><name>CountOut</name><direction>out</direction><relatedStateVariable>A_Count</relatedStateVariable></argument>
<argument><name>DeltaOut</name><direction>out</direction><relatedStateVariable>A_Delta</relatedStateVariable></argument>
<argument><name>FlagOut</name><direction>out</direction><relatedStateVariable>A_Flag</relatedStateVariable></argument>
<argument><name>BlobOut</name><direction>out</direction><relatedStateVariable>A_Blob</relatedStateVariable></argument>
<argument><name>Remote</name><direction>out</direction><relatedStateVariable>A_Text</relatedStateVariable></argument>
</argumentList></action>
<action><name>Nothing</name><argumentList>
<argument><name>Text</name><direction>out</direction><relatedStateVariable>A_Text</relatedStateVariable></argument>
<argument><name>Count</name><direction>out</direction><relatedStateVariable>A_Count</relatedStateVariable></argument>
</argumentList></action>
<action><name>Fail</name></action>
<action><name>SetText</name><argumentList>
<argument><name>Text</name><direction>in</direction><relatedStateVariable>Text</relatedStateVariable></argument>
</argumentList></action>
</actionList>
<serviceStateTable>
<stateVariable sendEvents="no"><name>A_Text</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_Count</name><dataType>ui4</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_Delta</name><dataType>i4</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_Flag</name><dataType>boolean</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_Blob</name><dataType>bin.base64</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>Text</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>Counter</name><dataType>ui4</dataType></stateVariable>
<stateVariable sendEvents="no"><name>Hidden</name><dataType>string</dataType></stateVariable>
</serviceStateTable>
</scpd>
)";

// The control and event URLs are left empty for the host to fill in. scpdUrl lets the refusal
// cases point the one service elsewhere, and the friendlyName holds an escaped '&' so that the
// served copy must decode to "Echo & Co".
std::string Description(const std::string& scpdUrl = "Echo.xml") {
    return std::string(R"(<?xml version="1.0" encoding="utf-8"?>)") +
           R"(<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>)"
           R"(<minor>0</minor></specVersion><device>)"
           R"(<deviceType>urn:schemas-orvella-test:device:Echo:1</deviceType>)"
           R"(<friendlyName>Echo &amp; Co</friendlyName><manufacturer>Quillonet</manufacturer>)"
           R"(<modelName>Echo</modelName><UDN>)" +
           kEchoUdn +
           R"(</UDN><iconList><icon><mimetype>image/png</mimetype><width>1</width>)"
           R"(<height>1</height><depth>24</depth><url>icon.png</url></icon></iconList>)"
           R"(<serviceList><service><serviceType>)" +
           kEchoServiceType + "</serviceType><serviceId>" + kEchoServiceId +
           "</serviceId><SCPDURL>" + scpdUrl +
           "</SCPDURL><controlURL></controlURL><eventSubURL></eventSubURL></service>"
           "</serviceList></device></root>";
}

// Written in binary mode and compared byte for byte with what the host serves for icon.png.
const std::string kIconBytes = std::string("\x89PNG\r\n\x1a\n-not-really", 19);

// Each test gets a resource folder named after the process id, holding the SCPD, the icon and
// secret.txt, a file the description never names. TearDown destroys the host before it removes the
// folder.
class UpnpHost : public ::testing::Test {
protected:
    void SetUp() override {
        resources_ = fs::temp_directory_path() / ("upnp-host-test-" + std::to_string(::getpid()));
        fs::create_directories(resources_);
        std::ofstream(resources_ / "Echo.xml") << kScpd;
        std::ofstream(resources_ / "icon.png", std::ios::binary) << kIconBytes;
        std::ofstream(resources_ / "secret.txt") << "not to be served";
        StartHost();
    }
    void TearDown() override {
        host_.reset();
        fs::remove_all(resources_);
    }
    void StartHost() {
        // These asserts only leave StartHost, not the test. The host must announce on "lo" because
        // the tests run in a private namespace whose only interface is loopback.
        ASSERT_EQ(CreateUPnPRegistrar(apartment_, options_, &host_), S_OK);
        ASSERT_EQ(host_->InterfaceName(), "lo");
    }
    HRESULT Register(const ComPtr<EchoDevice>& device,
                     const std::string& description = Description()) {
        // identifier_ receives the identifier the host assigns, which later tests pass to
        // UnregisterDevice.
        return host_->RegisterRunningDevice(description, device.Get(), "Echo Init",
                                            resources_.string(), 1600, &identifier_);
    }
    // path must not be empty, since its first character is read. A leading slash is dropped
    // because BaseUrl already ends in one, so "/upnp/control/Echo" and "Echo.xml" both join
    // cleanly.
    std::string Url(const std::string& path) {
        std::string base = host_->BaseUrl(); // ends in '/'
        return base + (path.front() == '/' ? path.substr(1) : path);
    }
    HttpReply Call(const std::string& action,
                   const std::vector<std::pair<std::string, std::string>>& args = {}) {
        // This is the control URL that the host fills in for the echo service's id.
        return SoapCall(Url("/upnp/control/Echo"), kEchoServiceType, action, args);
    }
    // The thread id is read by running a call on the apartment itself. If that call does not run
    // within 5s, the default id is returned and cannot equal a real thread.
    std::thread::id ApartmentThread() {
        std::thread::id id;
        apartment_.Call([&] { id = std::this_thread::get_id(); }, 5s);
        return id;
    }

    fs::path resources_;
    ThreadApartment apartment_;
    DeviceHostOptions options_;
    std::unique_ptr<IUPnPRegistrar> host_;
    std::string identifier_;
};

TEST_F(UpnpHost, PublishesCompletedDescriptionAndOnlyTheFilesItNames) {
    ComPtr<EchoDevice> device = EchoDevice::Create();
    ASSERT_EQ(Register(device), S_OK);
    EXPECT_EQ(identifier_, std::string(kEchoUdn) + "::urn:schemas-orvella-test:device:Echo:1");
    EXPECT_EQ(device->initialized, 1);
    EXPECT_EQ(device->initIdentifier, identifier_);
    EXPECT_EQ(device->initInitString, "Echo Init");
    EXPECT_EQ(XmlText(device->initDescription, "controlURL"), "/upnp/control/Echo");
    EXPECT_EQ(device->echo->advised, 1);

    HttpReply desc = HttpRequest("GET", host_->DescriptionUrl());
    ASSERT_EQ(desc.status, 200);
    ASSERT_TRUE(IsWellFormedXml(desc.body)) << desc.body;
    EXPECT_EQ(XmlText(desc.body, "friendlyName"), "Echo & Co");
    EXPECT_EQ(XmlText(desc.body, "controlURL"), "/upnp/control/Echo");
    EXPECT_EQ(XmlText(desc.body, "eventSubURL"), "/upnp/event/Echo");

    HttpReply scpd = HttpRequest("GET", Url("Echo.xml"));
    EXPECT_EQ(scpd.status, 200);
    EXPECT_TRUE(IsWellFormedXml(scpd.body));
    HttpReply icon = HttpRequest("GET", Url("icon.png"));
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.body, kIconBytes);
    EXPECT_EQ(HttpRequest("GET", Url("secret.txt")).status, 404);
}

// Each answer's LOCATION must be the description URL, and its USN the same UDN::type string that
// registration returned.
TEST_F(UpnpHost, AnswersSearchesForTheDeviceType) {
    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    std::vector<SsdpMessage> answers = SsdpSearch("urn:schemas-orvella-test:device:Echo:1", 2500ms);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0].headers["LOCATION"], host_->DescriptionUrl());
    EXPECT_EQ(answers[0].headers["USN"],
              std::string(kEchoUdn) + "::urn:schemas-orvella-test:device:Echo:1");
}

// Each value goes from text to its type, through EchoService and back: 41 becomes "42", -5 becomes
// "-6", true becomes "0", and base64 of {1,2} comes back as base64 of {1,2,0xFF}. Remote is the
// test client's own address, and the member must have run on the apartment thread.
TEST_F(UpnpHost, ActionArgumentsAreConvertedBothWaysAndRunOnTheApartment) {
    ComPtr<EchoDevice> device = EchoDevice::Create();
    ASSERT_EQ(Register(device), S_OK);
    HttpReply r = Call("Echo", {{"Text", "x & <y>"},
                                {"Count", "41"},
                                {"Delta", "-5"},
                                {"Flag", "true"},
                                {"Blob", Base64Encode({1, 2})}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(SoapValue(r.body, "TextOut"), "x & <y>");
    EXPECT_EQ(SoapValue(r.body, "CountOut"), "42");
    EXPECT_EQ(SoapValue(r.body, "DeltaOut"), "-6");
    EXPECT_EQ(SoapValue(r.body, "FlagOut"), "0");
    EXPECT_EQ(SoapValue(r.body, "BlobOut"), Base64Encode({1, 2, 0xFF}));
    EXPECT_EQ(SoapValue(r.body, "Remote"), "127.0.0.1");
    EXPECT_EQ(device->echo->lastThread.load(), ApartmentThread());
}

TEST_F(UpnpHost, OutArgumentsWithoutValueAreEmptyOrZero) {
    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    // Nothing writes neither out, but the host must still send both elements, as "" for the string
    // and "0" for the ui4.
    HttpReply r = Call("Nothing");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("Text"), std::string::npos) << r.body;
    EXPECT_EQ(SoapValue(r.body, "Text"), "");
    EXPECT_EQ(SoapValue(r.body, "Count"), "0");
}

struct FaultCase {
    const char* action;
    std::vector<std::pair<std::string, std::string>> args;
    int code;
};

// 401 covers an action that is absent from the SCPD, even when it is in the member table, and a
// property name. 402 covers a missing argument or a value its type rejects: 2147483648 is one past
// the i4 maximum, and "!!" is not base64. 501 is the member's own E_FAIL. with() and without()
// change a copy of good, so each case differs from it in one argument only.
TEST_F(UpnpHost, BadRequestsGetTheirUpnpErrors) {
    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    const std::vector<std::pair<std::string, std::string>> good = {
        {"Text", "t"}, {"Count", "1"}, {"Delta", "1"}, {"Flag", "1"}, {"Blob", ""}};
    auto with = [&](const std::string& name, const std::string& value) {
        auto args = good;
        for (auto& [k, v] : args) {
            if (k == name) {
                v = value;
            }
        }
        return args;
    };
    auto without = [&](const std::string& name) {
        auto args = good;
        std::erase_if(args, [&](const auto& a) { return a.first == name; });
        return args;
    };
    const FaultCase cases[] = {
        {"Undeclared", {}, 401},             // in the member table, not in the description
        {"NoSuchAction", {}, 401},           // nowhere
        {"Hidden", {}, 401},                 // a property, not an action
        {"Echo", without("Count"), 402},     // missing argument
        {"Echo", with("Count", "abc"), 402}, // not a number
        {"Echo", with("Count", "-1"), 402},  // out of range for ui4
        {"Echo", with("Delta", "2147483648"), 402},
        {"Echo", with("Flag", "maybe"), 402},
        {"Echo", with("Blob", "!!"), 402},
        {"Fail", {}, 501}, // the member's own failure
    };
    for (const FaultCase& c : cases) {
        HttpReply r = Call(c.action, c.args);
        EXPECT_EQ(r.status, 500) << c.action;
        EXPECT_EQ(SoapErrorCode(r.body), c.code) << c.action << "\n" << r.body;
    }
    EXPECT_EQ(Call("Echo", good).status, 200);

    // Malformed requests are refused one by one; the host keeps answering.
    const std::string control = Url("/upnp/control/Echo");
    const std::string soapAction = std::string("\"") + kEchoServiceType + "#Echo\"";
    EXPECT_GE(HttpRequest("POST", control, {{"SOAPACTION", soapAction}}, "<not xml").status, 400);
    EXPECT_GE(
        HttpRequest("POST", control, {{"SOAPACTION", soapAction}}, std::string(200000, 'x')).status,
        400);
    EXPECT_GE(HttpRequest("POST", Url("/upnp/control/Nobody"), {{"SOAPACTION", soapAction}}, "<x/>")
                  .status,
              400);
    EXPECT_GE(HttpRequest("SUBSCRIBE", Url("/upnp/event/Echo"), {{"SID", "uuid:nope"}}).status,
              400);
    EXPECT_EQ(Call("Echo", good).status, 200);
}

// The first event carries the starting state "a<b&c" and 7, escaped so the body stays well-formed.
// After SetText, the second event carries the new text and 8. Hidden never appears, although
// SetText reports it as changed.
TEST_F(UpnpHost, SubscriberGetsInitialValuesThenChanges) {
    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    EventListener listener;
    ASSERT_FALSE(Subscribe(Url("/upnp/event/Echo"), listener.CallbackUrl()).empty());
    ASSERT_TRUE(listener.WaitForCount(1, 10s));
    std::string initial = listener.Bodies()[0];
    ASSERT_TRUE(IsWellFormedXml(initial)) << initial;
    EXPECT_EQ(XmlText(initial, "Text"), "a<b&c");
    EXPECT_EQ(XmlText(initial, "Counter"), "7");
    EXPECT_EQ(initial.find("Hidden"), std::string::npos);

    ASSERT_EQ(Call("SetText", {{"Text", "new & <value>"}}).status, 200);
    ASSERT_TRUE(listener.WaitForCount(2, 10s));
    std::string changed = listener.Bodies()[1];
    ASSERT_TRUE(IsWellFormedXml(changed)) << changed;
    EXPECT_EQ(XmlText(changed, "Text"), "new & <value>");
    EXPECT_EQ(XmlText(changed, "Counter"), "8");
    EXPECT_EQ(changed.find("Hidden"), std::string::npos);
}

// An identifier that was never registered is reported as unknown. The real one sends byebye for
// the device type, unadvises the service once and stops serving both the description and the SCPD.
// A SOAP call no longer gets a 500 fault because no member answers it. A new device can then
// register.
TEST_F(UpnpHost, WithdrawalSaysByebyeStopsServingAndAllowsANewRegistration) {
    ComPtr<EchoDevice> device = EchoDevice::Create();
    ASSERT_EQ(Register(device), S_OK);
    std::string descriptionUrl = host_->DescriptionUrl();
    SsdpListener listener;
    EXPECT_EQ(host_->UnregisterDevice("uuid:other::x", true), UPNPHOST_E_UNKNOWN_DEVICE);
    ASSERT_EQ(host_->UnregisterDevice(identifier_, true), S_OK);
    EXPECT_TRUE(listener.WaitFor("ssdp:byebye", "urn:schemas-orvella-test:device:Echo:1", 5s));
    EXPECT_EQ(device->echo->unadvised, 1);
    EXPECT_TRUE(host_->DescriptionUrl().empty());
    EXPECT_NE(HttpRequest("GET", descriptionUrl).status, 200);
    EXPECT_NE(HttpRequest("GET", Url("Echo.xml")).status, 200);
    EXPECT_NE(Call("Fail").status, 500); // nobody answers for the service any more

    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    EXPECT_EQ(HttpRequest("GET", host_->DescriptionUrl()).status, 200);
}

// While one device is registered, a second registration is refused. A second registrar in the same
// process is refused too and leaves its output null.
TEST_F(UpnpHost, OneDeviceAtATimeAndOneHostPerProcess) {
    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    std::string second;
    EXPECT_EQ(host_->RegisterRunningDevice(Description(), EchoDevice::Create().Get(), "",
                                           resources_.string(), 1600, &second),
              UPNPHOST_E_ALREADY_REGISTERED);
    std::unique_ptr<IUPnPRegistrar> other;
    EXPECT_EQ(CreateUPnPRegistrar(apartment_, options_, &other), UPNPHOST_E_ALREADY_ACTIVE);
    EXPECT_EQ(other, nullptr);
}

// Cases in order: text that is not XML, two SCPD paths leaving the folder, an SCPD file that does
// not exist, a file that is not an SCPD, and a device that hands out no service object. After each
// refusal the description URL stays empty, and the final good registration shows that no refused
// attempt held the one device slot.
TEST_F(UpnpHost, RefusesDevicesItCannotPublish) {
    struct Case {
        std::string description;
        bool handOut;
        HRESULT expected;
    } cases[] = {
        {"<root>", true, UPNPHOST_E_INVALID_DESCRIPTION},
        {Description("../Echo.xml"), true, UPNPHOST_E_INVALID_DESCRIPTION},
        {Description("/etc/passwd/../x.xml"), true, UPNPHOST_E_INVALID_DESCRIPTION},
        {Description("Missing.xml"), true, UPNPHOST_E_RESOURCE_MISSING},
        {Description("icon.png"), true, UPNPHOST_E_INVALID_SERVICE_DESCRIPTION},
        {Description(), false, UPNPHOST_E_NO_SERVICE_OBJECT},
    };
    for (const Case& c : cases) {
        ComPtr<EchoDevice> device = EchoDevice::Create(c.handOut);
        EXPECT_EQ(Register(device, c.description), c.expected) << c.description;
        EXPECT_TRUE(host_->DescriptionUrl().empty());
    }
    EXPECT_EQ(Register(EchoDevice::Create()), S_OK);
}

// The host restarts with a 300 ms call timeout while a second thread holds the apartment until
// release. The reply arrives before release is set, so Fail cannot have run, and the 501 comes
// from the host giving up on the apartment.
TEST_F(UpnpHost, ActionFailsWhenTheApartmentStaysBusy) {
    host_.reset();
    options_.callTimeout = 300ms;
    StartHost();
    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    Event release(Event::Reset::Manual);
    Event entered(Event::Reset::Manual);
    std::thread blocker([&] {
        apartment_.Call(
            [&] {
                entered.Set();
                release.Wait();
            },
            5s);
    });
    entered.Wait();
    HttpReply r = Call("Fail");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(SoapErrorCode(r.body), 501);
    release.Set();
    blocker.join();
}

// With a 60 s timeout, the apartment first blocks and then, once released, destroys the host from
// the apartment thread and times how long that takes. The control URL is read beforehand because
// host_ is gone after that.
TEST_F(UpnpHost, ShutdownOnTheApartmentFailsCallsWaitingForIt) {
    host_.reset();
    options_.callTimeout = 60s;
    StartHost();
    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    Event release(Event::Reset::Manual);
    Event entered(Event::Reset::Manual);
    auto shutdownTook = std::async(std::launch::async, [&] {
        std::chrono::steady_clock::duration took{};
        apartment_.Call(
            [&] {
                entered.Set();
                release.Wait();
                auto start = std::chrono::steady_clock::now();
                host_.reset(); // withdraws the device and stops the library, on the apartment
                took = std::chrono::steady_clock::now() - start;
            },
            60s);
        return took;
    });
    entered.Wait();
    std::string control = Url("/upnp/control/Echo"); // host_ goes away on the apartment
    // The count of calls waiting for the apartment is the baseline. The loop polls for up to 1000
    // × 10 ms until it grows, which shows that the SOAP request is queued behind the blocked
    // lambda.
    const size_t waiting = apartment_.Waiting();
    auto pending = std::async(
        std::launch::async, [control] { return SoapCall(control, kEchoServiceType, "Fail", {}); });
    // The request has reached the host's worker once its call waits for the apartment.
    for (int i = 0; i < 1000 && apartment_.Waiting() == waiting; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(apartment_.Waiting(), waiting) << "the request never reached the apartment";
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
    // Shutdown runs while the queued call waits behind it on the same apartment. It must finish
    // well under 20 s, so the host has to fail that call rather than wait out its 60 s, and the
    // client then gets a non-200 reply.
    release.Set();
    // Far below the 60 s the worker would otherwise wait for the apartment.
    EXPECT_LT(shutdownTook.get(), 20s);
    HttpReply r = pending.get();
    EXPECT_NE(r.status, 200);
}

// Attacks a hostile neighbour could make on the running host (each took the old host
// down, stalled it or made it a reflector). The process must live and keep answering.

TEST_F(UpnpHost, AttackPathlessSubscriptionRequestsAreRefused) {
    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    const std::string base = host_->BaseUrl();
    const std::string authority = base.substr(7, base.size() - 8); // "127.0.0.1:PORT"
    // Subscription requests whose target has no event path: an absolute URL with no path, "*" and
    // "/". Either 400 or 412 counts as a refusal, and a normal call must still succeed afterwards.
    const std::string requests[] = {
        "SUBSCRIBE http://" + authority + " HTTP/1.1\r\nHOST: " + authority +
            "\r\nSID: uuid:0d4e1f2a-0000-0000-0000-000000000000\r\n\r\n",
        "UNSUBSCRIBE http://" + authority + " HTTP/1.1\r\nHOST: " + authority +
            "\r\nSID: uuid:0d4e1f2a-0000-0000-0000-000000000000\r\n\r\n",
        "SUBSCRIBE http://" + authority + " HTTP/1.1\r\nHOST: " + authority +
            "\r\nCALLBACK: <http://127.0.0.1:9/>\r\nNT: upnp:event\r\n\r\n",
        "SUBSCRIBE * HTTP/1.1\r\nHOST: " + authority + "\r\nSID: uuid:x\r\n\r\n",
        "UNSUBSCRIBE / HTTP/1.1\r\nHOST: " + authority + "\r\nSID: uuid:x\r\n\r\n",
    };
    for (const std::string& request : requests) {
        HttpReply r = RawHttpRequest(base, request);
        EXPECT_TRUE(r.status == 400 || r.status == 412) << r.status << " for\n" << request;
    }
    HttpReply after = Call("Nothing");
    EXPECT_EQ(after.status, 200);
}

TEST_F(UpnpHost, AttackSubscriptionsCannotSendEventsToAThirdHost) {
    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    EventListener stranger("127.0.0.2");
    EventListener own;
    const std::string url = Url("/upnp/event/Echo");
    // The stranger's callback is refused with 412 whether it stands alone, comes second or comes
    // first.
    const std::string callbacks[] = {
        "<" + stranger.CallbackUrl() + ">",
        "<" + own.CallbackUrl() + "><" + stranger.CallbackUrl() + ">",
        "<" + stranger.CallbackUrl() + "><" + own.CallbackUrl() + ">",
    };
    for (const std::string& callback : callbacks) {
        EXPECT_EQ(SubscribeRequest(url, callback).status, 412) << callback;
    }
    for (int i = 0; i < 50; ++i) { // as many as an attacker cares to send, all refused
        ASSERT_EQ(SubscribeRequest(url, callbacks[0], "Second-infinite").status, 412);
    }
    // The subscriber's own callback works; an endless subscription is cut to a bound.
    HttpReply accepted = SubscribeRequest(url, "<" + own.CallbackUrl() + ">", "Second-infinite");
    // An infinite timeout must come back as "Second-N" with N at most 1800. Both the first event
    // and the one after SetText must reach the subscriber's own callback, and none may reach the
    // stranger.
    ASSERT_EQ(accepted.status, 200);
    const std::string timeout = accepted.headers["TIMEOUT"];
    ASSERT_EQ(timeout.rfind("Second-", 0), 0u) << timeout;
    EXPECT_LE(std::stoi(timeout.substr(7)), 1800);
    ASSERT_TRUE(own.WaitForCount(1, 10s));
    ASSERT_EQ(Call("SetText", {{"Text", "changed"}}).status, 200);
    ASSERT_TRUE(own.WaitForCount(2, 10s));
    EXPECT_TRUE(stranger.Bodies().empty());
}

TEST_F(UpnpHost, AttackSubscriptionsOfOnePeerAreBounded) {
    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    EventListener own;
    const std::string url = Url("/upnp/event/Echo");
    std::vector<std::string> sids;
    HttpReply refused;
    // The loop tries up to kMaxPerPeer + 5 subscriptions and stops at the first that is not 200,
    // which must be a 503 after exactly kMaxPerPeer successes.
    for (size_t i = 0; i <= SubscriptionBook::kMaxPerPeer + 4; ++i) {
        HttpReply r = SubscribeRequest(url, "<" + own.CallbackUrl() + ">");
        if (r.status != 200) {
            refused = r;
            break;
        }
        sids.push_back(r.headers["SID"]);
    }
    EXPECT_EQ(sids.size(), SubscriptionBook::kMaxPerPeer);
    EXPECT_EQ(refused.status, 503);
    // Cancelling one makes room for one.
    ASSERT_EQ(HttpRequest("UNSUBSCRIBE", url, {{"SID", sids.back()}}).status, 200);
    EXPECT_EQ(SubscribeRequest(url, "<" + own.CallbackUrl() + ">").status, 200);
    EXPECT_EQ(SubscribeRequest(url, "<" + own.CallbackUrl() + ">").status, 503);
    // Renewals of the ones held stay possible.
    EXPECT_EQ(
        HttpRequest("SUBSCRIBE", url, {{"SID", sids.front()}, {"TIMEOUT", "Second-300"}}).status,
        200);
}

TEST_F(UpnpHost, AttackSlowConnectionsDoNotStallControlOrDescription) {
    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    // From four neighbours, each within its bound of connections; the calls come from a fifth.
    SlowClients slow(host_->BaseUrl(), 64, 2s,
                     {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
    ASSERT_EQ(slow.Connected(), 64);
    const std::vector<std::pair<std::string, std::string>> args = {
        {"Text", "t"}, {"Count", "1"}, {"Delta", "1"}, {"Flag", "1"}, {"Blob", ""}};
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        HttpReply r = Call("Echo", args);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 200);
        EXPECT_LT(took, 1s) << "round " << round;
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(HttpRequest("GET", host_->DescriptionUrl()).status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "round " << round;
    }
}

// Idle connections are bounded per peer and in all; a peer at its bound does not keep the
// others out, and one that lets go gets its room back.
TEST_F(UpnpHost, AttackIdleConnectionsAreBoundedPerPeerAndInAll) {
    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    constexpr int kPerPeer = static_cast<int>(ConnectionLimit::kPerPeer);
    constexpr int kTotal = static_cast<int>(ConnectionLimit::kTotal);
    // Each of kTotal / kPerPeer peers uses its own address and opens kPerPeer + 4 connections, and
    // exactly the four above its bound must be refused within 500 ms.
    const int peers = kTotal / kPerPeer;
    std::vector<std::unique_ptr<IdleConnections>> idle;
    for (int p = 0; p < peers; ++p) {
        const std::string from = "127.0.1." + std::to_string(p + 1);
        idle.push_back(std::make_unique<IdleConnections>(host_->BaseUrl(), kPerPeer + 4, from));
        ASSERT_EQ(idle.back()->Connected(), kPerPeer + 4) << from;
        EXPECT_EQ(idle.back()->Refused(500ms), 4) << from;
    }
    // All the room is taken: one more peer is refused whole.
    IdleConnections late(host_->BaseUrl(), 3, "127.0.2.1");
    EXPECT_EQ(late.Refused(500ms), 3);
    // One peer lets go: the room comes back, and a description request goes through.
    idle.pop_back();
    const auto until = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < until) {
        status = HttpRequest("GET", host_->DescriptionUrl()).status;
    }
    EXPECT_EQ(status, 200);
}

TEST_F(UpnpHost, AttackSearchFloodIsAnsweredOnlyAFewTimes) {
    ASSERT_EQ(Register(EchoDevice::Create()), S_OK);
    // One search for everything: root device, UDN, device type and the one service.
    size_t single = SsdpFlood(1, 1, 2500ms);
    EXPECT_GE(single, 4u);
    constexpr int kSearches = 500;
    // Each pass waits 1.1 s so the source starts a fresh second, then sends 500 searches. The
    // elapsed time is rounded down to whole seconds and one is added, so a flood lasting 2.6 s
    // counts as 3 seconds. Answers may not exceed single × kPerSourcePerSecond × those seconds.
    for (int mx : {0, 1}) {
        std::this_thread::sleep_for(1100ms); // a fresh second for the source
        auto start = std::chrono::steady_clock::now();
        size_t answers = SsdpFlood(kSearches, mx, 2500ms);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count() +
                       1;
        // Printed for reading only; the count itself is checked by the EXPECT_LE below.
        std::printf("answers to one ssdp:all search: %zu; to %d searches with MX %d: %zu "
                    "(%.3f per search)\n",
                    single, kSearches, mx, answers, static_cast<double>(answers) / kSearches);
        EXPECT_LE(answers,
                  single * SearchLimiter::kPerSourcePerSecond * static_cast<size_t>(seconds))
            << "MX " << mx;
    }
    // The host still answers a plain search afterwards.
    std::this_thread::sleep_for(1100ms);
    EXPECT_FALSE(SsdpSearch("urn:schemas-orvella-test:device:Echo:1", 2500ms).empty());
}

// With the apartment held, eight clients each send a Nothing call and close at once. After
// release, the invocation count must rise by exactly eight within 10 s, so each call ran once even
// though its client had left, and a later normal call must still succeed.
TEST_F(UpnpHost, AttackClientLeavingDuringACallDoesNotHarmTheHost) {
    ComPtr<EchoDevice> device = EchoDevice::Create();
    ASSERT_EQ(Register(device), S_OK);
    Event release(Event::Reset::Manual);
    Event entered(Event::Reset::Manual);
    std::thread blocker([&] {
        apartment_.Call(
            [&] {
                entered.Set();
                release.Wait();
            },
            5s);
    });
    entered.Wait();
    const int before = device->echo->invocations;
    const std::string control = Url("/upnp/control/Echo");
    for (int i = 0; i < 8; ++i) {
        SendAndClose(host_->BaseUrl(), SoapRequestText(control, kEchoServiceType, "Nothing"));
    }
    release.Set();
    blocker.join();
    // The host took up every call whose client had left, and ran it once the apartment was
    // free: the scenario ran. Then it still serves.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (device->echo->invocations < before + 8 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(device->echo->invocations.load(), before + 8);
    EXPECT_EQ(Call("Nothing").status, 200);
}

} // namespace
