/*
 * Tests of the media server built in-process rather than through the loaded library. Each server
 * comes from CMediaServer::CreateInstance with the fixed TestEnvironment, and its services are
 * fetched by service id through IUPnPDeviceControl. They check the call order the object needs:
 * Init sets the port, and Initialize creates the three services, which keep that port. They also
 * check how AddFile and SetClientInfo reach the content directory, module lock counting, and COM
 * aggregation through the class factory.
 */
#include "DeviceTestSupport.h"

#include "device/CClassFactory.h"
#include "device/CMediaServer.h"
#include "device/CModule.h"
#include "device/IConnectionManagerService.h"
#include "device/IRecieverRegistrarService.h"

#include <optional>

namespace {

constexpr const char* kCmId = "urn:upnp-org:serviceId:ConnectionManager";
constexpr const char* kCdId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char* kRrId = "urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar";

// The factory callback gives each content directory the test subnets and user.
ComPtr<IOVMediaServer> MakeServer() {
    ComPtr<IOVMediaServer> server;
    EXPECT_EQ(CMediaServer::CreateInstance(nullptr, IOVMediaServer::kIid,
                                           server.ReleaseAndGetVoidAddress(),
                                           [] { return TestEnvironment(); }),
              S_OK);
    return server;
}

// Returns an empty pointer for an unknown id or before Initialize; GetServiceObject still answers
// S_OK in those cases.
ComPtr<IDispatch> Service(IOVMediaServer* server, const std::string& id) {
    ComPtr<IUPnPDeviceControl> control;
    EXPECT_EQ(ComPtr<IOVMediaServer>(server).As(&control), S_OK);
    ComPtr<IDispatch> service;
    EXPECT_EQ(control->GetServiceObject("uuid:x", id, service.ReleaseAndGetAddressOf()), S_OK);
    return service;
}

// Browses the root's children through the typed interface with a null endpoint and RequestedCount
// 0. count receives NumberReturned, total and update are discarded, and the result is the DIDL
// text, or empty if none was set.
std::optional<std::string> BrowseChildren(IDispatch* cd, uint32_t* count) {
    ComPtr<IContentDirectoryService> directory =
        ComPtr<IDispatch>(cd).As<IContentDirectoryService>();
    std::optional<std::string> text;
    uint32_t total = 0, update = 0;
    directory->Browse(nullptr, "0", "BrowseDirectChildren", "", 0, 0, "", &text, count, &total,
                      &update);
    return text;
}

} // namespace

TEST(MediaServer, InitializeMakesTheThreeServicesHandedOutById) {
    ComPtr<IOVMediaServer> server = MakeServer();
    ASSERT_EQ(server->Init(8080), S_OK);
    EXPECT_FALSE(Service(server.Get(), kCdId)); // nothing before Initialize
    ComPtr<IUPnPDeviceControl> control = server.As<IUPnPDeviceControl>();
    ASSERT_EQ(control->Initialize("<root/>", "uuid:x", "Orvella Media Server"), S_OK);

    ComPtr<IDispatch> cm = Service(server.Get(), kCmId);
    ComPtr<IDispatch> cd = Service(server.Get(), kCdId);
    ComPtr<IDispatch> rr = Service(server.Get(), kRrId);
    ASSERT_TRUE(cm && cd && rr);
    EXPECT_TRUE(cm.As<IConnectionManagerService>());
    EXPECT_TRUE(cd.As<IContentDirectoryService>());
    EXPECT_TRUE(rr.As<IRecieverRegistrarService>());
    EXPECT_TRUE(cd.As<IUPnPEventSource>());
    EXPECT_EQ(Service(server.Get(), kCdId), cd); // the same object every time
}

TEST(MediaServer, UnknownOrMiscasedServiceIdHandsOutNothing) {
    ComPtr<IOVMediaServer> server = MakeServer();
    ComPtr<IUPnPDeviceControl> control = server.As<IUPnPDeviceControl>();
    // Empty arguments are accepted.
    control->Initialize("", "", "");
    for (const char* id :
         {"urn:upnp-org:serviceId:contentdirectory", "urn:upnp-org:serviceId:AVTransport", ""}) {
        // The sentinel 0x1 proves the out parameter is not written, not even nulled, for an id
        // that does not match exactly, case included.
        IDispatch* untouched = reinterpret_cast<IDispatch*>(0x1);
        EXPECT_EQ(control->GetServiceObject("uuid:x", id, &untouched), S_OK);
        EXPECT_EQ(untouched, reinterpret_cast<IDispatch*>(0x1)) << id;
    }
}

TEST(MediaServer, ContentDirectoryKeepsThePortOfInitialize) {
    ComPtr<IOVMediaServer> server = MakeServer();
    server->Init(8080);
    server.As<IUPnPDeviceControl>()->Initialize("", "", "");
    // The second Init does not reach the content directory already made by Initialize, which keeps
    // 8080.
    server->Init(9090);
    ComPtr<IDispatch> cd = Service(server.Get(), kCdId);
    auto* directory =
        static_cast<CContentDirectoryService*>(cd.As<IContentDirectoryService>().Get());
    EXPECT_EQ(directory->Port(), 8080);
    directory->ResolveBaseUrl("192.168.1.9");
    EXPECT_EQ(directory->BaseUrl(), "http://192.168.1.5:8080/");
}

TEST(MediaServer, AddFileReachesTheContentDirectoryWhateverItAnswers) {
    ComPtr<IOVMediaServer> server = MakeServer();
    server->Init(8080);
    server.As<IUPnPDeviceControl>()->Initialize("", "", "");
    EXPECT_EQ(server->AddFile("1.ov", "/tmp/clip.mp4", "video/mp4"), S_OK);
    // The empty MIME type makes the content directory turn the file away, yet AddFile still
    // returns S_OK.
    EXPECT_EQ(server->AddFile("2.ov", "/tmp/clip2.mp4", ""), S_OK); // rejected inside
    uint32_t count = 0;
    BrowseChildren(Service(server.Get(), kCdId).Get(), &count);
    EXPECT_EQ(count, 3u); // the display, the sound and the one file taken
    EXPECT_EQ(server->SetClientInfo("192.168.1.20", 1), S_OK);
}

TEST(MediaServer, FilesSharedBeforeInitializeAreListedAfterIt) {
    ComPtr<IOVMediaServer> server = MakeServer();
    server->Init(8080);
    // A file and client info given before the services exist are kept and reach the content
    // directory once Initialize creates it.
    EXPECT_EQ(server->AddFile("1.ov", "/tmp/early.mp4", "video/mp4"), S_OK);
    EXPECT_EQ(server->SetClientInfo("192.168.1.20", 1), S_OK);
    server.As<IUPnPDeviceControl>()->Initialize("", "", "");
    uint32_t count = 0;
    std::optional<std::string> text = BrowseChildren(Service(server.Get(), kCdId).Get(), &count);
    EXPECT_EQ(count, 3u);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("early"), std::string::npos);
}

TEST(MediaServer, LibraryLockCountFollowsLiveObjects) {
    int32_t before = CModule::LockCount();
    {
        ComPtr<IOVMediaServer> server = MakeServer();
        server.As<IUPnPDeviceControl>()->Initialize("", "", "");
        EXPECT_EQ(CModule::LockCount(), before + 4); // the device and its three services
    }
    EXPECT_EQ(CModule::LockCount(), before);
    // LockServer adds and removes one lock, independent of live objects.
    CClassFactory::Instance().LockServer(true);
    EXPECT_EQ(CModule::LockCount(), before + 1);
    CClassFactory::Instance().LockServer(false);
    EXPECT_EQ(CModule::LockCount(), before);
}

// An outer object that aggregates the media server and counts its own references.
class Outer final : public IUnknown {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (iid == IUnknown::kIid) {
            *out = this;
            AddRef();
            return S_OK;
        }
        // Every other interface comes from the inner unknown.
        return inner->QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    uint32_t refs = 1;
    ComPtr<IUnknown> inner;
};

TEST(MediaServer, AggregationDelegatesToTheOuterObject) {
    Outer outer;
    IOVMediaServer* notAllowed = nullptr;
    // Aggregation is allowed only when IUnknown is requested; any other IID fails and clears the
    // out pointer.
    EXPECT_EQ(CClassFactory::Instance().CreateInstance(&outer, IOVMediaServer::kIid,
                                                       reinterpret_cast<void**>(&notAllowed)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(notAllowed, nullptr);

    int32_t before = CModule::LockCount();
    ASSERT_EQ(CClassFactory::Instance().CreateInstance(&outer, IUnknown::kIid,
                                                       outer.inner.ReleaseAndGetVoidAddress()),
              S_OK);
    ComPtr<IOVMediaServer> server;
    ASSERT_EQ(outer.QueryInterface(IOVMediaServer::kIid, server.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(outer.refs, 2u); // the interface's reference went to the outer object
    ComPtr<IUnknown> viaServer;
    ASSERT_EQ(server->QueryInterface(IUnknown::kIid, viaServer.ReleaseAndGetVoidAddress()), S_OK);
    // COM identity: asking any of the inner object's interfaces for IUnknown yields the outer
    // object.
    EXPECT_EQ(viaServer.Get(), static_cast<IUnknown*>(&outer));
    viaServer = nullptr;
    server = nullptr;
    EXPECT_EQ(outer.refs, 1u);
    outer.inner = nullptr; // the inner unknown owns the object's life
    EXPECT_EQ(CModule::LockCount(), before);
}
