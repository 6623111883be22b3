#include "DeviceTestSupport.h"

#include "device/DidlDocuments.h"
#include "device/OVDeviceLib.h"
#include "platform/DebugOutput.h"
#include "platform/com/CRemoteEndpointInfo.h"

#include <cerrno>

namespace {

constexpr const char* kTsProtocol =
    "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_MP_HD_AAC;"
    "DLNA.ORG_FLAGS=A5100000000000000000000000000000";
constexpr const char* kWmvProtocol =
    "http-get:*:video/x-ms-wmv:DLNA.ORG_FLAGS=05100000000000000000000000000000";

struct BrowseAnswer {
    HRESULT hr = E_FAIL;
    Variant result;
    uint32_t returned = 0;
    uint32_t total = 0;
    uint32_t updateId = 0;
};

// Browse as the device host calls it: by name, through dispatch, with the renderer's
// endpoint object ahead of the declared arguments.
BrowseAnswer Browse(IDispatch* service, const char* remote, const std::string& objectId,
                    const std::string& flag, uint32_t start = 0, uint32_t count = 0) {
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(service->GetIDsOfNames("Browse", &id), S_OK);
    Variant endpoint;
    if (remote != nullptr) {
        endpoint = Variant(ComPtr<IUnknown>(CRemoteEndpointInfo::Create(remote)));
    }
    std::vector<Variant> args{endpoint,       Variant(objectId), Variant(flag), Variant("*"),
                              Variant(start), Variant(count),    Variant(""),   Variant(),
                              Variant(),      Variant(),         Variant()};
    BrowseAnswer a;
    a.hr = service->Invoke(id, InvokeKind::Method, args, nullptr);
    a.result = args[7];
    a.returned = *args[8].AsUInt32();
    a.total = *args[9].AsUInt32();
    a.updateId = *args[10].AsUInt32();
    return a;
}

Variant Property(IDispatch* service, const char* name) {
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(service->GetIDsOfNames(name, &id), S_OK);
    std::vector<Variant> none;
    Variant value;
    EXPECT_EQ(service->Invoke(id, InvokeKind::PropertyGet, none, &value), S_OK);
    return value;
}

class ContentDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = CContentDirectoryService::Create(TestEnvironment());
        ASSERT_EQ(service_->SetPort(8080), S_OK);
    }
    IDispatch* Dispatch() { return service_.Get(); }
    std::string ResultText(const BrowseAnswer& a) {
        EXPECT_EQ(a.result.Type(), VarType::String);
        return a.result.AsString() != nullptr ? *a.result.AsString() : std::string();
    }

    ComPtr<CContentDirectoryService> service_;
};

} // namespace

TEST_F(ContentDirectoryTest, RightAfterStartListsTheDisplayOnly) {
    BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", "0", "BrowseDirectChildren");
    ASSERT_EQ(a.hr, S_OK);
    EXPECT_EQ(a.returned, 1u);
    EXPECT_EQ(a.total, 1u);
    EXPECT_EQ(a.updateId, 0u);
    std::vector<DidlEntry> items = ParseDidl(ResultText(a));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].element, "item");
    EXPECT_EQ(items[0].id, "1");
    EXPECT_EQ(items[0].parentId, "0");
    EXPECT_EQ(items[0].title, "alice's Display");
    EXPECT_EQ(items[0].itemClass, "object.item.videoItem");
    EXPECT_EQ(items[0].res, "http://192.168.1.5:8080/Display");
    EXPECT_EQ(items[0].protocolInfo, kTsProtocol);
    // The DLNA form first and unchanged, then the same URL as plain MPEG for control points
    // that match protocolInfo against a renderer's sink list.
    const std::vector<std::pair<std::string, std::string>> res{
        {"http://192.168.1.5:8080/Display", kTsProtocol},
        {"http://192.168.1.5:8080/Display", "http-get:*:video/mpeg:*"}};
    EXPECT_EQ(items[0].allRes, res);
    EXPECT_EQ(items[0].albumArt, "http://192.168.1.5:8080/Desktop.jpg");

    BrowseAnswer meta = Browse(Dispatch(), "192.168.1.20", "0", "BrowseMetadata");
    EXPECT_EQ(meta.returned, 1u);
    EXPECT_EQ(meta.total, 1u);
    std::vector<DidlEntry> root = ParseDidl(ResultText(meta));
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].element, "container");
    EXPECT_EQ(root[0].id, "0");
    EXPECT_EQ(root[0].parentId, "-1");
    EXPECT_EQ(root[0].childCount, "1");
    EXPECT_EQ(root[0].title, "Root");
    EXPECT_EQ(root[0].itemClass, "object.container");
}

TEST_F(ContentDirectoryTest, ContainerFifteenListsTheDisplayAsWmv) {
    BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", "15", "BrowseDirectChildren");
    std::vector<DidlEntry> items = ParseDidl(ResultText(a));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].protocolInfo, kWmvProtocol);
    EXPECT_EQ(items[0].res, "http://192.168.1.5:8080/Display");
    const std::vector<std::pair<std::string, std::string>> wmvOnly{
        {"http://192.168.1.5:8080/Display", kWmvProtocol}};
    EXPECT_EQ(items[0].allRes, wmvOnly);
    EXPECT_EQ(items[0].title, "alice's Display");

    // Its metadata is the root container's.
    std::vector<DidlEntry> meta =
        ParseDidl(ResultText(Browse(Dispatch(), "192.168.1.20", "15", "BrowseMetadata")));
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].id, "0");
}

TEST_F(ContentDirectoryTest, SharedFilesFollowTheDisplayInBothListings) {
    ASSERT_EQ(service_->AddFile("1.ov", "/home/alice/Music/song.mp3", "audio/mpeg"), S_OK);
    ASSERT_EQ(service_->AddFile("2.ov", "/home/alice/Pictures/cat.png", "image/png"), S_OK);
    for (const char* container : {"0", "15"}) {
        BrowseAnswer a = Browse(Dispatch(), "10.1.2.3", container, "BrowseDirectChildren");
        EXPECT_EQ(a.returned, 3u);
        EXPECT_EQ(a.total, 3u);
        EXPECT_EQ(a.updateId, 2u);
        std::vector<DidlEntry> items = ParseDidl(ResultText(a));
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0].id, "1");
        EXPECT_EQ(items[1].id, "2");
        EXPECT_EQ(items[1].title, "song");
        EXPECT_EQ(items[1].itemClass, "object.item.audioItem");
        EXPECT_EQ(items[1].res, "http://10.0.0.7:8080/1.ov");
        EXPECT_EQ(items[1].protocolInfo, "http-get:*:audio/mpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                                         "DLNA.ORG_FLAGS=A5100000000000000000000000000000");
        EXPECT_EQ(items[2].id, "3");
        EXPECT_EQ(items[2].itemClass, "object.item.imageItem");
        EXPECT_EQ(items[2].res, "http://10.0.0.7:8080/2.ov");
    }
    std::vector<DidlEntry> root =
        ParseDidl(ResultText(Browse(Dispatch(), "10.1.2.3", "0", "BrowseMetadata")));
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].childCount, "3");
    EXPECT_EQ(*Property(Dispatch(), "SystemUpdateID").AsUInt32(), 2u);
}

TEST_F(ContentDirectoryTest, PagingArgumentsDoNotShortenTheListing) {
    service_->AddFile("1.ov", "/tmp/a.mp4", "video/mp4");
    BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", "0", "BrowseDirectChildren", 1, 1);
    EXPECT_EQ(a.returned, 2u);
    EXPECT_EQ(ParseDidl(ResultText(a)).size(), 2u);
}

TEST_F(ContentDirectoryTest, UnknownObjectGetsZeroCountsAndNoResult) {
    uint32_t id = 0;
    service_->GetSystemUpdateID(&id);
    BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", "1", "BrowseDirectChildren");
    EXPECT_EQ(a.hr, S_OK);
    EXPECT_TRUE(a.result.IsEmpty());
    EXPECT_EQ(a.returned, 0u);
    EXPECT_EQ(a.total, 0u);
    EXPECT_EQ(a.updateId, 1u);
}

TEST_F(ContentDirectoryTest, BrowseFlagInOtherLetterCaseIsAMetadataRequest) {
    BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", "0", "browsedirectchildren");
    EXPECT_EQ(a.returned, 1u);
    std::vector<DidlEntry> entries = ParseDidl(ResultText(a));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].element, "container");
}

TEST_F(ContentDirectoryTest, SharedFileTextsAreEscaped) {
    ASSERT_EQ(service_->AddFile("3.ov", "/films/Tom & Jerry <\"best\">.avi", "video/avi"), S_OK);
    BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", "0", "BrowseDirectChildren");
    std::string text = ResultText(a);
    EXPECT_NE(text.find("Tom &amp; Jerry &lt;"), std::string::npos) << text;
    std::vector<DidlEntry> items = ParseDidl(text);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].title, "Tom & Jerry <\"best\">");
    EXPECT_EQ(items[1].res, "http://192.168.1.5:8080/3.ov");
    EXPECT_EQ(items[0].res, "http://192.168.1.5:8080/Display");
}

TEST_F(ContentDirectoryTest, SystemUpdateIdAdvancesOnlyWhenAskedByAction) {
    uint32_t first = 0, second = 0;
    EXPECT_EQ(service_->GetSystemUpdateID(&first), S_OK);
    EXPECT_EQ(*Property(Dispatch(), "SystemUpdateID").AsUInt32(), first + 1);
    EXPECT_EQ(*Property(Dispatch(), "SystemUpdateID").AsUInt32(), first + 1);
    EXPECT_EQ(service_->GetSystemUpdateID(&second), S_OK);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(*Property(Dispatch(), "ContainerUpdateIDs").AsString(), "0,2");
    EXPECT_EQ(*Property(Dispatch(), "A_ARG_TYPE_UpdateID").AsUInt32(), 2u);
    EXPECT_TRUE(Property(Dispatch(), "A_ARG_TYPE_ObjectID").IsEmpty());
    EXPECT_TRUE(Property(Dispatch(), "SearchCapabilities").IsEmpty());
}

TEST_F(ContentDirectoryTest, AddFileSignalsTheAdvisedSink) {
    ComPtr<RecordingSink> sink(new RecordingSink);
    ASSERT_EQ(service_->Advise(sink.Get()), S_OK);
    ASSERT_EQ(service_->AddFile("1.ov", "/tmp/a.mp4", "video/mp4"), S_OK);
    ASSERT_EQ(sink->reports.size(), 1u);
    EXPECT_EQ(sink->reports[0], (std::vector<DISPID>{16, 17}));
    EXPECT_EQ(*Property(Dispatch(), "SystemUpdateID").AsUInt32(), 1u);
    EXPECT_EQ(*Property(Dispatch(), "ContainerUpdateIDs").AsString(), "0,1");

    EXPECT_EQ(service_->Unadvise(nullptr), S_OK);
    EXPECT_FALSE(service_->HasEventSink());
    service_->AddFile("2.ov", "/tmp/b.mp4", "video/mp4");
    EXPECT_EQ(sink->reports.size(), 1u);
}

TEST_F(ContentDirectoryTest, AdviseWithoutSinkInterfaceFailsAndForgetsTheOldSink) {
    EXPECT_EQ(service_->Unadvise(nullptr), S_OK); // before any Advise
    ComPtr<RecordingSink> sink(new RecordingSink);
    ASSERT_EQ(service_->Advise(sink.Get()), S_OK);
    ComPtr<PlainObject> plain(new PlainObject);
    EXPECT_EQ(service_->Advise(plain.Get()), E_NOINTERFACE);
    EXPECT_FALSE(service_->HasEventSink());
    service_->AddFile("1.ov", "/tmp/a.mp4", "video/mp4");
    EXPECT_TRUE(sink->reports.empty());
}

TEST_F(ContentDirectoryTest, AddFileWithoutMimeTypeChangesNothing) {
    ComPtr<RecordingSink> sink(new RecordingSink);
    service_->Advise(sink.Get());
    EXPECT_EQ(service_->AddFile("1.ov", "/tmp/a.mp4", ""), E_NOTIMPL);
    EXPECT_TRUE(sink->reports.empty());
    BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", "0", "BrowseDirectChildren");
    EXPECT_EQ(a.returned, 1u);
    EXPECT_EQ(a.updateId, 0u);
}

TEST_F(ContentDirectoryTest, ClientInfoIsStoredPerAddress) {
    service_->SetClientInfo("192.168.1.20", 1);
    service_->SetClientInfo("192.168.1.21", 2);
    service_->SetClientInfo("192.168.1.20", 3);
    EXPECT_EQ(service_->ClientTable(),
              (std::map<std::string, int32_t>{{"192.168.1.20", 3}, {"192.168.1.21", 2}}));
}

struct ResolveCase {
    const char* renderer;
    const char* expected; // base URL after a browse from a fresh service; "" for none
};

class ResolveBaseUrlTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveBaseUrlTest, PicksTheFirstRowWhoseSubnetHoldsTheRenderer) {
    ComPtr<CContentDirectoryService> service = CContentDirectoryService::Create(TestEnvironment());
    service->SetPort(8080);
    service->ResolveBaseUrl(GetParam().renderer);
    EXPECT_EQ(service->BaseUrl(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolveBaseUrlTest,
                         ::testing::Values(ResolveCase{"192.168.1.20", "http://192.168.1.5:8080/"},
                                           ResolveCase{"192.168.1.255", "http://192.168.1.5:8080/"},
                                           ResolveCase{"10.200.3.4", "http://10.0.0.7:8080/"},
                                           ResolveCase{"127.0.0.1", "http://127.0.0.1:8080/"},
                                           ResolveCase{"172.16.0.9", ""},
                                           ResolveCase{"192.168.1", ""},
                                           ResolveCase{"fe80::1", ""}));

TEST_F(ContentDirectoryTest, NoMatchingRowKeepsTheEarlierAddress) {
    // Before any match the resources are the bare names.
    std::vector<DidlEntry> bare =
        ParseDidl(ResultText(Browse(Dispatch(), "172.16.0.9", "0", "BrowseDirectChildren")));
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].res, "Display");
    EXPECT_EQ(bare[0].albumArt, "Desktop.jpg");

    Browse(Dispatch(), "10.9.9.9", "0", "BrowseDirectChildren");
    for (const char* renderer : {"172.16.0.9", static_cast<const char*>(nullptr)}) {
        std::vector<DidlEntry> items =
            ParseDidl(ResultText(Browse(Dispatch(), renderer, "0", "BrowseDirectChildren")));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].res, "http://10.0.0.7:8080/Display");
    }
}

TEST(ContentDirectory, UnreadableAddressTableIsReportedAndKeepsTheAddress) {
    ContentDirectoryEnvironment env = TestEnvironment();
    int failure = EIO;
    env.addressTable = [&failure](int* error) -> std::optional<std::vector<Ipv4Address>> {
        *error = failure;
        return std::nullopt;
    };
    ComPtr<CContentDirectoryService> service = CContentDirectoryService::Create(env);
    service->SetPort(8080);
    std::vector<std::string> texts;
    SetDebugCapture([&](const std::string& t) { texts.push_back(t); });
    service->ResolveBaseUrl("192.168.1.20");
    failure = ENOMEM;
    service->ResolveBaseUrl("192.168.1.20");
    SetDebugCapture({});
    EXPECT_EQ(texts, (std::vector<std::string>{"GetIpAddrTable failed with error 5\n",
                                               "Memory allocation failed for GetIpAddrTable\n"}));
    EXPECT_EQ(service->BaseUrl(), "");
}

TEST(ContentDirectory, LongUserNameIsShortened) {
    ContentDirectoryEnvironment env = TestEnvironment();
    env.userName = [] { return std::string(150, 'u'); };
    ComPtr<CContentDirectoryService> service = CContentDirectoryService::Create(env);
    service->SetPort(1);
    std::optional<std::string> text;
    uint32_t n = 0, t = 0, u = 0;
    service->Browse(nullptr, "0", "BrowseDirectChildren", "", 0, 0, "", &text, &n, &t, &u);
    ASSERT_TRUE(text.has_value());
    std::vector<DidlEntry> items = ParseDidl(*text);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, std::string(99, 'u') + "'s Display");
}

struct ClassCase {
    const char* mime;
    const char* itemClass;
};

class ItemClassTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ItemClassTest, FollowsTheMimeType) {
    EXPECT_STREQ(ItemClassForMime(GetParam().mime), GetParam().itemClass);
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemClassTest,
                         ::testing::Values(ClassCase{"video/mp4", "object.item.videoItem"},
                                           ClassCase{"audio/mpeg", "object.item.audioItem"},
                                           ClassCase{"image/png", "object.item.imageItem"},
                                           ClassCase{"text/plain", "object.item.videoItem"},
                                           ClassCase{"x-audio/video/odd",
                                                     "object.item.videoItem"}));

TEST(DidlDocuments, FileTitleDropsFolderAndExtension) {
    EXPECT_EQ(FileTitle("/home/alice/Movies/holiday.2024.mp4"), "holiday.2024");
    EXPECT_EQ(FileTitle("/home/alice/.hidden"), ".hidden");
    EXPECT_EQ(FileTitle("plain"), "plain");
    std::string longName = "/x/" + std::string(250, 'a') + ".mp4";
    EXPECT_EQ(FileTitle(longName), std::string(kMaxTitleChars, 'a'));
    // Multi-byte characters are never split.
    std::string umlauts;
    for (int i = 0; i < 250; ++i) {
        umlauts += "\xC3\xA4";
    }
    EXPECT_EQ(FileTitle(umlauts).size(), kMaxTitleChars * 2);
}

TEST(DidlDocuments, UnparsableListingComesBackUnchanged) {
    std::string broken = "<DIDL-Lite><item><res>Display</res></DIDL-Lite>";
    EXPECT_EQ(BuildResult(broken, DocumentKind::Listing, 1, "", "http://1.2.3.4:5/"), broken);
}

TEST(DidlDocuments, ControlCharactersInTitlesCannotBreakTheListing) {
    ComPtr<CContentDirectoryService> service = CContentDirectoryService::Create(TestEnvironment());
    service->SetPort(8080);
    ASSERT_EQ(service->AddFile("1.ov", "/tmp/bell\x07name.mp4", "video/mp4"), S_OK);
    std::optional<std::string> text;
    uint32_t n = 0, t = 0, u = 0;
    ComPtr<IUPnPRemoteEndpointInfo> endpoint = CRemoteEndpointInfo::Create("192.168.1.20");
    service->Browse(endpoint.Get(), "0", "BrowseDirectChildren", "", 0, 0, "", &text, &n, &t, &u);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find('\x07'), std::string::npos);
    std::vector<DidlEntry> items = ParseDidl(*text);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].title, "bell name");
    EXPECT_EQ(items[1].res, "http://192.168.1.5:8080/1.ov");
}

TEST_F(ContentDirectoryTest, CapabilitiesAreEmptyAndSearchWritesNothing) {
    for (const char* name : {"GetSearchCapabilities", "GetSortCapabilities"}) {
        DISPID id = DISPID_UNKNOWN;
        ASSERT_EQ(Dispatch()->GetIDsOfNames(name, &id), S_OK);
        std::vector<Variant> args{Variant()};
        EXPECT_EQ(Dispatch()->Invoke(id, InvokeKind::Method, args, nullptr), S_OK);
        EXPECT_EQ(args[0], Variant("")) << name;
    }
    DISPID search = DISPID_UNKNOWN;
    ASSERT_EQ(Dispatch()->GetIDsOfNames("Search", &search), S_OK);
    EXPECT_EQ(search, 18);
    std::vector<Variant> args{Variant("0"),
                              Variant("*"),
                              Variant("*"),
                              Variant(uint32_t{0}),
                              Variant(uint32_t{0}),
                              Variant(""),
                              {},
                              {},
                              {},
                              {}};
    EXPECT_EQ(Dispatch()->Invoke(search, InvokeKind::Method, args, nullptr), S_OK);
    for (size_t i = 6; i < args.size(); ++i) {
        EXPECT_TRUE(args[i].IsEmpty()) << i;
    }
}
