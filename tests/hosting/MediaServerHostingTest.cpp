// The published media server end to end: the real device library, created by class id
// from a registry in a temporary folder, published by the device host on loopback and
// driven like a renderer would. Runs only inside a private network namespace.

#include "UpnpTestTools.h"

#include "device/IOVMediaServer.h"
#include "hosting/CMediaServerHosting.h"
#include "hosting/DeviceDescriptionDocument.h"
#include "platform/com/ServerExports.h"
#include "platform/com/ThreadApartment.h"
#include "platform/fs/Paths.h"

#include <gtest/gtest.h>

#include <thread>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kMediaServerType = "urn:schemas-upnp-org:device:MediaServer:1";
// The service types double as search keys in ServiceUrl and as the SOAP namespaces of the calls.
constexpr const char* kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char* kCmType = "urn:schemas-upnp-org:service:ConnectionManager:1";
constexpr const char* kMrrType = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";
// Machine id and user id feed MachineUdn, so the tests can predict the UDN the host announces.
constexpr const char* kMachineId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr uint32_t kUserId = 1000;
constexpr int32_t kPort = 8080;

// A temporary home for the settings and the class registry, with the build tree's device
// library registered in it (for the user, as `DllInstall(true, "user")` does).
class DeviceLibraryEnvironment : public ::testing::Environment {
public:
    // A folder named by the process id keeps parallel runs apart. The three variables are set
    // before the library is loaded and installed so that its registration lands in the temporary
    // tree.
    void SetUp() override {
        root = fs::temp_directory_path() / ("hosting-test-" + std::to_string(::getpid()));
        fs::create_directories(root / "config");
        fs::create_directories(root / "data");
        fs::create_directories(root / "machine");
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("ORVELLA_MACHINE_CLASSES", (root / "machine").c_str(), 1);
        std::string library = PackageLibFolder() + "libovdevice.so";
        // RTLD_NOW resolves every symbol at load, so a library with a missing dependency fails
        // here with dlerror's text rather than in a later test.
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        auto install = reinterpret_cast<DllInstallFn>(::dlsym(handle, kDllInstallName));
        ASSERT_NE(install, nullptr);
        ASSERT_EQ(install(true, "user"), S_OK);
    }
    // Removes the whole tree, registry included, after the last test.
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

// Registering during static initialisation puts the environment in place before any test runs;
// gtest owns the object, and gEnv keeps a typed pointer for tests that need root.
DeviceLibraryEnvironment* gEnv = static_cast<DeviceLibraryEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new DeviceLibraryEnvironment));

class MediaServerHosting : public ::testing::Test {
protected:
    // showError collects each message in errors_ instead of showing it, so tests can compare the
    // exact text.
    CMediaServerHosting::Options BaseOptions() {
        CMediaServerHosting::Options o;
        o.port = kPort;
        o.resourceFolder = DataFolder();
        o.hostName = "STUDIO";
        o.machineId = kMachineId;
        o.userId = kUserId;
        o.showError = [this](const std::string& text) { errors_.push_back(text); };
        return o;
    }
    // An ASSERT here ends only this helper; the first collected error, if any, explains a failed
    // registration.
    void Publish() {
        hosting_ = std::make_unique<CMediaServerHosting>(apartment_, ClassRegistry::Default(),
                                                         BaseOptions());
        ASSERT_TRUE(hosting_->RegisterMediaServer()) << (errors_.empty() ? "" : errors_[0]);
        ASSERT_NE(hosting_->Registrar(), nullptr);
    }
    // One leading slash is dropped, so "/x" and "x" give the same URL under the registrar's base.
    std::string Url(const std::string& path) {
        std::string base = hosting_->Registrar()->BaseUrl();
        return base + (path.front() == '/' ? path.substr(1) : path);
    }
    // The control or event URL of a service, from the served description.
    std::string ServiceUrl(const std::string& serviceType, const char* which) {
        // The description is fetched anew on each call. The search takes the first occurrence of
        // the service type, then the first element named by which after it, so the URL elements
        // must follow the type inside each service entry. For example, ServiceUrl(kCdsType,
        // "controlURL") returns the directory's control URL joined to the base.
        HttpReply desc = HttpRequest("GET", hosting_->Registrar()->DescriptionUrl());
        size_t at = desc.body.find(serviceType);
        std::string tail = desc.body.substr(at);
        std::string open = std::string("<") + which + ">";
        size_t b = tail.find(open) + open.size();
        return Url(tail.substr(b, tail.find('<', b) - b));
    }
    // RequestedCount 0 asks for every match from index 0. The User-Agent header is sent only when
    // one is given, so the empty case sends none.
    HttpReply Browse(const std::string& objectId, const std::string& flag,
                     const std::string& userAgent = {}) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!userAgent.empty()) {
            headers.emplace_back("User-Agent", userAgent);
        }
        return SoapCall(ServiceUrl(kCdsType, "controlURL"), kCdsType, "Browse",
                        {{"ObjectID", objectId},
                         {"BrowseFlag", flag},
                         {"Filter", "*"},
                         {"StartingIndex", "0"},
                         {"RequestedCount", "0"},
                         {"SortCriteria", ""}},
                        headers);
    }

    // Declared before hosting_, so it is destroyed after the hosting object built on it.
    ThreadApartment apartment_;
    std::unique_ptr<CMediaServerHosting> hosting_;
    std::vector<std::string> errors_;
};

TEST_F(MediaServerHosting, ControlPointsFindTheMediaServer) {
    Publish();
    // The search waits up to 2.5 seconds for answers; the first must point at the description URL
    // and name the UDN with the device type.
    std::vector<SsdpMessage> answers = SsdpSearch(kMediaServerType, 2500ms);
    ASSERT_FALSE(answers.empty());
    std::string location = answers[0].headers["LOCATION"];
    EXPECT_EQ(location, hosting_->Registrar()->DescriptionUrl());
    std::string udn = MachineUdn(kMachineId, kUserId);
    EXPECT_EQ(answers[0].headers["USN"], udn + "::" + kMediaServerType);

    // A real control point.
    int status = 0;
    // gssdp-discover searches with MX 3, and a device may wait up to MX seconds before
    // it answers: listen longer than that.
    std::string found = RunCapture(
        std::string("gssdp-discover -i lo -t ") + kMediaServerType + " -n 5 2>&1", &status);
    // A zero exit status and the location in the output mean the command-line control point found
    // the device on loopback.
    EXPECT_EQ(status, 0) << found;
    EXPECT_NE(found.find(location), std::string::npos) << found;

    // curl, as any HTTP client would.
    std::string description = RunCapture("curl -s -f " + location, &status);
    // curl -f turns an HTTP error into a nonzero exit status.
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(IsWellFormedXml(description)) << description;
    EXPECT_EQ(XmlText(description, "friendlyName"), "Orvella@STUDIO");
    EXPECT_EQ(XmlText(description, "UDN"), udn);
    EXPECT_EQ(XmlText(description, "deviceType"), kMediaServerType);
    EXPECT_EQ(XmlText(description, "X_DLNADOC"), "DMS-1.00");
}

TEST_F(MediaServerHosting, ServesServiceDescriptionsAndIcon) {
    Publish();
    // Each service description must be served, parse, and contain an scpd element.
    for (const char* file :
         {"ConnectionManager.xml", "ContentDirectory.xml", "MediaReceiverRegistrar.xml"}) {
        HttpReply r = HttpRequest("GET", Url(file));
        EXPECT_EQ(r.status, 200) << file;
        EXPECT_TRUE(IsWellFormedXml(r.body)) << file;
        EXPECT_EQ(r.body.find("<scpd") != std::string::npos, true) << file;
    }
    HttpReply icon = HttpRequest("GET", Url("Orvella.jpg"));
    EXPECT_EQ(icon.status, 200);
    ASSERT_GE(icon.body.size(), 2u);
    // FF D8 is the JPEG start-of-image marker.
    EXPECT_EQ(static_cast<uint8_t>(icon.body[0]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(icon.body[1]), 0xD8);
    // The settings file is not served: any status but 200 passes.
    EXPECT_NE(HttpRequest("GET", Url("OVConfig.ovx")).status, 200);
}

// One Browse call: object, flag, the expected count, and a substring the Result must contain.
struct BrowseCase {
    const char* objectId;
    const char* flag;
    const char* numberReturned;
    const char* resultHas; // null: no Result
};

TEST_F(MediaServerHosting, BrowseAnswersLikeTheContentDirectory) {
    Publish();
    // Root 0 has two children, and container 15 has two whose display resource is Display-192.ts.
    // The flag is compared with case, so the lowercase one is answered as metadata, and an empty
    // id is read as the root.
    const BrowseCase cases[] = {
        {"0", "BrowseDirectChildren", "2", "http://127.0.0.1:8080/Display.ts"},
        {"0", "BrowseMetadata", "1", "childCount=\"2\""},
        {"15", "BrowseDirectChildren", "2", "http://127.0.0.1:8080/Display-192.ts"},
        {"15", "BrowseMetadata", "1", "id=\"15\""},
        {"0", "browsedirectchildren", "1", "childCount=\"2\""}, // any other flag: metadata
        {"1", "BrowseMetadata", "1", "video/mpeg:DLNA.ORG_PN=AVC_TS_"},
        {"2", "BrowseMetadata", "1", "http://127.0.0.1:8080/Sound.wav"},
        {"1", "BrowseDirectChildren", "0", "<DIDL-Lite"}, // an item has no children
        {"", "BrowseMetadata", "1", "id=\"0\""},          // an empty id is the root
    };
    for (const BrowseCase& c : cases) {
        HttpReply r = Browse(c.objectId, c.flag);
        ASSERT_EQ(r.status, 200) << c.objectId << " " << c.flag << "\n" << r.body;
        EXPECT_EQ(SoapValue(r.body, "NumberReturned"), c.numberReturned) << c.objectId;
        // RequestedCount 0 returns everything, so TotalMatches equals NumberReturned in every
        // case.
        EXPECT_EQ(SoapValue(r.body, "TotalMatches"), c.numberReturned) << c.objectId;
        EXPECT_FALSE(SoapValue(r.body, "UpdateID").empty());
        std::string result = SoapValue(r.body, "Result");
        if (c.resultHas == nullptr) {
            EXPECT_TRUE(result.empty()) << result;
        } else {
            EXPECT_TRUE(IsWellFormedXml(result)) << result;
            EXPECT_NE(result.find(c.resultHas), std::string::npos)
                << c.objectId << " " << c.flag << "\n"
                << result;
        }
    }
    // The same through curl, with the SOAPACTION header a renderer sends.
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:Browse xmlns:u=\"" +
        std::string(kCdsType) +
        "\"><ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
        "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></"
        "SortCriteria>"
        "</u:Browse></s:Body></s:Envelope>";
    int status = 0;
    // The quoted SOAPACTION value is the service type and action joined by #, and -f makes any
    // HTTP error a nonzero status.
    std::string out =
        RunCapture("curl -s -f -X POST -H 'Content-Type: text/xml; charset=\"utf-8\"' "
                   "-H 'SOAPACTION: \"" +
                       std::string(kCdsType) + "#Browse\"' --data '" + body + "' " +
                       ServiceUrl(kCdsType, "controlURL"),
                   &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(SoapValue(out, "Result").find("/Display"), std::string::npos) << out;
}

// Slow connections that drip one byte every two seconds on the device's port, as many as
// a hostile neighbour cares to open: renderers still browse and read the description.
TEST_F(MediaServerHosting, BrowseOfAnUnknownObjectIsUPnPError701) {
    // Three ids the directory does not hold, each tried with both flags, must give HTTP 500
    // carrying UPnP error 701 with its description.
    Publish();
    for (const char* id : {"nonexistent", "3", "-1"}) {
        for (const char* flag : {"BrowseMetadata", "BrowseDirectChildren"}) {
            HttpReply r = Browse(id, flag);
            EXPECT_EQ(r.status, 500) << id << " " << flag << "\n" << r.body;
            EXPECT_EQ(SoapErrorCode(r.body), 701) << r.body;
            EXPECT_EQ(SoapValue(r.body, "errorDescription"), "No such object") << r.body;
        }
    }
    // The host keeps answering.
    EXPECT_EQ(Browse("0", "BrowseMetadata").status, 200);
}

// The profile chosen by the control point's User-Agent labels the display, as the shipped
// settings file says.
TEST_F(MediaServerHosting, BrowseFollowsTheControlPointsProfile) {
    Publish();
    // One row: the User-Agent, the res URL expected first, and a substring of the protocolInfo
    // that profile gives.
    struct Case {
        const char* agent;
        const char* firstRes;
        const char* has;
    };
    // The URL stays the same for every agent and only the label changes: the default profile's
    // AVC_TS_MP_ name, an AC3 ISO name for the second agent, and a wildcard fourth field for the
    // third.
    const Case cases[] = {
        {"", "http://127.0.0.1:8080/Display.ts", "video/mpeg:DLNA.ORG_PN=AVC_TS_MP_"},
        {"Xbox/2.0.17559.0 UPnP/1.0 Xbox/2.0.17559.0", "http://127.0.0.1:8080/Display.ts",
         "_AC3_ISO;"},
        {"UPnP/1.0 SonyBraviaTV", "http://127.0.0.1:8080/Display.ts", "video/mpeg:*\""},
    };
    for (const Case& c : cases) {
        HttpReply r = Browse("1", "BrowseMetadata", c.agent);
        ASSERT_EQ(r.status, 200) << r.body;
        std::string result = SoapValue(r.body, "Result");
        EXPECT_EQ(XmlText(result, "res"), c.firstRes) << c.agent << "\n" << result;
        EXPECT_NE(result.find(c.has), std::string::npos) << c.agent << "\n" << result;
    }
}

TEST_F(MediaServerHosting, FeatureListAnswersSamsung) {
    Publish();
    // The feature list call carries a TV's User-Agent; the answer must embed well-formed XML
    // naming the BASICVIEW feature for video items.
    HttpReply r = SoapCall(ServiceUrl(kCdsType, "controlURL"), kCdsType, "X_GetFeatureList", {},
                           {{"User-Agent", "DLNADOC/1.50 SEC_HHP_[TV] Samsung Q6 Series/1.0"}});
    ASSERT_EQ(r.status, 200) << r.body;
    std::string list = SoapValue(r.body, "FeatureList");
    EXPECT_TRUE(IsWellFormedXml(list)) << list;
    EXPECT_NE(list.find("samsung.com_BASICVIEW"), std::string::npos) << list;
    EXPECT_NE(list.find("type=\"object.item.videoItem\""), std::string::npos) << list;
}

TEST_F(MediaServerHosting, BrowseStaysQuickWhileSlowConnectionsHang) {
    Publish();
    const std::string control = ServiceUrl(kCdsType, "controlURL");
    // From four neighbours, each within its bound of connections; Browse comes from a fifth.
    SlowClients slow(hosting_->Registrar()->BaseUrl(), 64, 2s,
                     {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
    // All 64 connections must be open before timing starts, or the rounds would not measure the
    // host under load.
    ASSERT_EQ(slow.Connected(), 64);
    // Three rounds a second apart: each Browse and each description fetch must finish within one
    // second while the slow connections stay open.
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        HttpReply r = Browse("0", "BrowseDirectChildren");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "round " << round;
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(HttpRequest("GET", hosting_->Registrar()->DescriptionUrl()).status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "round " << round;
        std::this_thread::sleep_for(1s); // the slow clients drip meanwhile
    }
}

TEST_F(MediaServerHosting, SystemUpdateIdAdvancesAfterEachAnswer) {
    Publish();
    std::string control = ServiceUrl(kCdsType, "controlURL");
    HttpReply a = SoapCall(control, kCdsType, "GetSystemUpdateID", {});
    HttpReply b = SoapCall(control, kCdsType, "GetSystemUpdateID", {});
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    // The second answer's Id is the first plus one, so answering GetSystemUpdateID itself advances
    // the counter.
    EXPECT_EQ(std::stoul(SoapValue(b.body, "Id")), std::stoul(SoapValue(a.body, "Id")) + 1);
}

TEST_F(MediaServerHosting, ConnectionManagerAndRegistrarGiveFixedAnswers) {
    Publish();
    std::string cm = ServiceUrl(kCmType, "controlURL");
    // Connection 5 is not among the ids the host reports, yet the answer is the fixed one: no
    // rendering or transport ids, no peer, input direction, status OK.
    HttpReply info = SoapCall(cm, kCmType, "GetCurrentConnectionInfo", {{"ConnectionID", "5"}});
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(SoapValue(info.body, "RcsID"), "0");
    EXPECT_EQ(SoapValue(info.body, "AVTransportID"), "0");
    EXPECT_EQ(SoapValue(info.body, "PeerConnectionID"), "-1");
    EXPECT_EQ(SoapValue(info.body, "Direction"), "Input");
    EXPECT_EQ(SoapValue(info.body, "Status"), "OK");
    HttpReply ids = SoapCall(cm, kCmType, "GetCurrentConnectionIDs", {});
    EXPECT_EQ(SoapValue(ids.body, "ConnectionIDs"), "0");
    HttpReply protocols = SoapCall(cm, kCmType, "GetProtocolInfo", {});
    ASSERT_EQ(protocols.status, 200);
    EXPECT_EQ(SoapValue(protocols.body, "Source"), "");

    std::string mrr = ServiceUrl(kMrrType, "controlURL");
    // Both registrar checks answer 1 for an empty device id, and registration accepts any message
    // with an empty reply.
    for (const char* action : {"IsAuthorized", "IsValidated"}) {
        HttpReply r = SoapCall(mrr, kMrrType, action, {{"DeviceID", ""}});
        ASSERT_EQ(r.status, 200) << action << r.body;
        EXPECT_EQ(SoapValue(r.body, "Result"), "1") << action;
    }
    HttpReply reg = SoapCall(mrr, kMrrType, "RegisterDevice", {{"RegistrationReqMsg", "AAEC"}});
    EXPECT_EQ(reg.status, 200) << reg.body;
    EXPECT_EQ(SoapValue(reg.body, "RegistrationRespMsg"), "");
}

TEST_F(MediaServerHosting, SubscribersHearOfSharedFiles) {
    Publish();
    EventListener listener;
    // Subscribing triggers the first event, which reports the initial state: update id 0, and
    // container 0 at update 0.
    ASSERT_FALSE(Subscribe(ServiceUrl(kCdsType, "eventSubURL"), listener.CallbackUrl()).empty());
    ASSERT_TRUE(listener.WaitForCount(1, 10s));
    EXPECT_EQ(XmlText(listener.Bodies()[0], "SystemUpdateID"), "0");
    EXPECT_EQ(XmlText(listener.Bodies()[0], "ContainerUpdateIDs"), "0,0");

    // Sharing a file raises the system update id and container 0's update id to 1, and adds a
    // third child of the root.
    hosting_->ShareFile("1.ov", "/media/Tom & Jerry.mp3", "audio/mpeg");
    ASSERT_TRUE(listener.WaitForCount(2, 10s));
    EXPECT_EQ(XmlText(listener.Bodies()[1], "SystemUpdateID"), "1");
    EXPECT_EQ(XmlText(listener.Bodies()[1], "ContainerUpdateIDs"), "0,1");

    HttpReply r = Browse("0", "BrowseDirectChildren");
    EXPECT_EQ(SoapValue(r.body, "NumberReturned"), "3");
    std::string result = SoapValue(r.body, "Result");
    ASSERT_TRUE(IsWellFormedXml(result)) << result;
    EXPECT_NE(result.find("http://127.0.0.1:8080/1.ov"), std::string::npos) << result;
    EXPECT_NE(result.find("object.item.audioItem"), std::string::npos) << result;
    // The ampersand in the file name is escaped inside the Result XML.
    EXPECT_NE(result.find("Tom &amp; Jerry"), std::string::npos) << result;
}

TEST_F(MediaServerHosting, WithdrawalSaysByebye) {
    Publish();
    std::string location = hosting_->Registrar()->DescriptionUrl();
    // The listener starts before withdrawal, so it cannot miss the byebye.
    SsdpListener listener;
    hosting_->UnregisterMediaServer();
    EXPECT_EQ(hosting_->Registrar(), nullptr);
    EXPECT_TRUE(listener.WaitFor("ssdp:byebye", kMediaServerType, 5s));
    EXPECT_EQ(HttpRequest("GET", location).status, 0); // the web server is gone too
    // And it can be published again.
    EXPECT_TRUE(hosting_->RegisterMediaServer());
}

TEST_F(MediaServerHosting, FailuresTellTheUserWhy) {
    // An existing but empty folder serves as an empty resource folder and as the parent of
    // registry folders that hold nothing.
    fs::path empty = gEnv->root / "empty";
    fs::create_directories(empty);
    // Each case changes the options or the registry before a fresh hosting object tries to
    // register, and exactly one message must be shown.
    struct Case {
        const char* name;
        std::function<void(CMediaServerHosting::Options&, ClassRegistry&)> change;
        std::string message;
    } cases[] = {
        {"library not registered",
         [&](CMediaServerHosting::Options&, ClassRegistry& r) {
             // Replacing the registry with one over empty folders leaves the device class unknown,
             // so creation fails and the message carries no system text.
             r = ClassRegistry((empty / "u/").string(), (empty / "m/").string());
         },
         "Failed To Create Orvella UPnP server"},
        {"no such interface",
         [](CMediaServerHosting::Options& o, ClassRegistry&) { o.interfaceName = "nosuch0"; },
         "Failed To Activate Orvella UPnP server.\nNo network interface is available to publish "
         "the device on."},
        {"files missing",
         [&](CMediaServerHosting::Options& o, ClassRegistry&) {
             o.resourceFolder = empty.string();
         },
         "Failed To Register Orvella UPnP server.\nA file named by the device description is "
         "missing from the resource folder."},
    };
    for (Case& c : cases) {
        errors_.clear();
        CMediaServerHosting::Options options = BaseOptions();
        ClassRegistry registry = ClassRegistry::Default();
        c.change(options, registry);
        // A local hosting object per case, destroyed at the end of each iteration, so no case
        // inherits another's state.
        CMediaServerHosting hosting(apartment_, registry, options);
        EXPECT_FALSE(hosting.RegisterMediaServer()) << c.name;
        EXPECT_EQ(hosting.Registrar(), nullptr) << c.name;
        ASSERT_EQ(errors_.size(), 1u) << c.name;
        EXPECT_EQ(errors_[0], c.message) << c.name;
        hosting.UnregisterMediaServer(); // nothing to withdraw: does nothing
    }
}

} // namespace
