/*
 * Drives the content directory service the way a device host would: mostly by name through
 * IDispatch, checking the DIDL text it returns after parsing. A fresh service on port 8080 lists
 * two live items, the display and the sound, under root 0 and container 15, and files added with
 * AddFile follow them with ids counting on from 3. Each resource's base URL comes from matching
 * the browsing renderer's address against the environment's address table. The renderer's
 * User-Agent picks the profile that orders and labels the resource forms. Update counters, events
 * to an advised sink, paging, escaping and title shortening are checked on the same path.
 */
#include "DeviceTestSupport.h"

#include "device/DidlDocuments.h"
#include "device/OVDeviceLib.h"
#include "platform/DebugOutput.h"
#include "platform/com/CRemoteEndpointInfo.h"
#include "platform/com/UPnPError.h"

#include <cerrno>
#include <set>

namespace {

// The live display as a renderer without a profile of its own gets it: plain 188-byte
// packets first, then the time-stamped form, both labelled for a live, unseekable stream.
constexpr const char* kLive188Protocol =
    "http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO;DLNA.ORG_OP=00;DLNA.ORG_CI=0;"
    "DLNA.ORG_FLAGS=01700000000000000000000000000000";
constexpr const char* kLive192Protocol =
    "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_T;DLNA.ORG_OP=00;"
    "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
// The fourth protocolInfo field each shared file gets while the renderer's profile has DLNA fields
// on; with them off the label test below expects * instead.
constexpr const char* kFileFourth =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";

// What one Browse call hands back: the HRESULT from Invoke, plus the result and the returned,
// total and update counts read back out of the argument vector.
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
                    const std::string& flag, uint32_t start = 0, uint32_t count = 0,
                    const std::string& filter = "*", const char* userAgent = nullptr) {
    // The DISPID is looked up by name on every call, so these tests depend on the service's name
    // table rather than on fixed numbers.
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(service->GetIDsOfNames("Browse", &id), S_OK);
    Variant endpoint;
    // With no remote address the first argument stays an empty Variant, which is how tests browse
    // as an unknown renderer; a User-Agent is only sent together with an address.
    if (remote != nullptr) {
        std::map<std::string, std::string> values{{kRemoteAddressValue, remote}};
        if (userAgent != nullptr) {
            values[kUserAgentValue] = userAgent;
        }
        endpoint = Variant(ComPtr<IUnknown>(CRemoteEndpointInfo::Create(values)));
    }
    // Slots 0 to 6 are inputs: endpoint, object id, browse flag, filter, starting index, requested
    // count and an empty string. Slots 7 to 10 start empty and are the out arguments Invoke fills:
    // result, number returned, total and update id.
    std::vector<Variant> args{endpoint,       Variant(objectId), Variant(flag), Variant(filter),
                              Variant(start), Variant(count),    Variant(""),   Variant(),
                              Variant(),      Variant(),         Variant()};
    BrowseAnswer a;
    a.hr = service->Invoke(id, InvokeKind::Method, args, nullptr);
    // Read only after Invoke, because the service writes its outputs back into the same vector.
    a.result = args[7];
    a.returned = *args[8].AsUInt32();
    a.total = *args[9].AsUInt32();
    a.updateId = *args[10].AsUInt32();
    return a;
}

// Reads a state variable as a property get with no arguments. Failures are only recorded by
// EXPECT, so the caller still gets a Variant, empty if nothing was written.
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
    // Each test starts from a fresh service, and SetPort must succeed before any browse because
    // the port appears in every resource URL (8080 in all expected addresses).
    void SetUp() override {
        service_ = CContentDirectoryService::Create(TestEnvironment());
        ASSERT_EQ(service_->SetPort(8080), S_OK);
    }
    IDispatch* Dispatch() { return service_.Get(); }
    // Records a failure when the result is not a string and then returns empty text, so ParseDidl
    // never works on a null string.
    std::string ResultText(const BrowseAnswer& a) {
        EXPECT_EQ(a.result.Type(), VarType::String);
        return a.result.AsString() != nullptr ? *a.result.AsString() : std::string();
    }

    ComPtr<CContentDirectoryService> service_;
};

} // namespace

TEST_F(ContentDirectoryTest, RightAfterStartListsTheLiveItemsOnly) {
    BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", "0", "BrowseDirectChildren");
    ASSERT_EQ(a.hr, S_OK);
    EXPECT_EQ(a.returned, 2u);
    EXPECT_EQ(a.total, 2u);
    EXPECT_EQ(a.updateId, 0u);
    std::vector<DidlEntry> items = ParseDidl(ResultText(a));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].id, "2");
    EXPECT_EQ(items[1].title, "alice's Sound");
    EXPECT_EQ(items[0].element, "item");
    EXPECT_EQ(items[0].id, "1");
    EXPECT_EQ(items[0].parentId, "0");
    EXPECT_EQ(items[0].title, "alice's Display");
    EXPECT_EQ(items[0].itemClass, "object.item.videoItem");
    const std::vector<std::pair<std::string, std::string>> res{
        {"http://192.168.1.5:8080/Display.ts", kLive188Protocol},
        {"http://192.168.1.5:8080/Display-192.ts", kLive192Protocol}};
    EXPECT_EQ(items[0].allRes, res);
    EXPECT_EQ(items[0].albumArt, "http://192.168.1.5:8080/Desktop.jpg");

    // BrowseMetadata on the root describes the root itself: one container with parent -1 and a
    // child count equal to the two live items.
    BrowseAnswer meta = Browse(Dispatch(), "192.168.1.20", "0", "BrowseMetadata");
    EXPECT_EQ(meta.returned, 1u);
    EXPECT_EQ(meta.total, 1u);
    std::vector<DidlEntry> root = ParseDidl(ResultText(meta));
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].element, "container");
    EXPECT_EQ(root[0].id, "0");
    EXPECT_EQ(root[0].parentId, "-1");
    EXPECT_EQ(root[0].childCount, "2");
    EXPECT_EQ(root[0].title, "Root");
    EXPECT_EQ(root[0].itemClass, "object.container");
}

// Container 15 lists the same two items, in the same order and with the same labels as the root.
TEST_F(ContentDirectoryTest, ContainerFifteenListsTheSameItemsWithTheTrueLabels) {
    BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", "15", "BrowseDirectChildren");
    ASSERT_EQ(a.hr, S_OK);
    std::vector<DidlEntry> items = ParseDidl(ResultText(a));
    ASSERT_EQ(items.size(), 2u);
    const std::vector<std::pair<std::string, std::string>> res{
        {"http://192.168.1.5:8080/Display.ts", kLive188Protocol},
        {"http://192.168.1.5:8080/Display-192.ts", kLive192Protocol}};
    EXPECT_EQ(items[0].allRes, res);
    EXPECT_EQ(items[0].title, "alice's Display");
    EXPECT_EQ(items[0].parentId, "0"); // its one parent, wherever it is listed

    // Its metadata is its own.
    std::vector<DidlEntry> meta =
        ParseDidl(ResultText(Browse(Dispatch(), "192.168.1.20", "15", "BrowseMetadata")));
    // Container 15 reports the root as its parent and the same child count as the root.
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].element, "container");
    EXPECT_EQ(meta[0].id, "15");
    EXPECT_EQ(meta[0].parentId, "0");
    EXPECT_EQ(meta[0].childCount, "2");
}

TEST_F(ContentDirectoryTest, SharedFilesFollowTheDisplayInBothListings) {
    ASSERT_EQ(service_->AddFile("1.ov", "/home/alice/Music/song.mp3", "audio/mpeg"), S_OK);
    ASSERT_EQ(service_->AddFile("2.ov", "/home/alice/Pictures/cat.png", "image/png"), S_OK);
    // The same expectations hold for root and container 15, so both must be listed from one set of
    // children.
    for (const char* container : {"0", "15"}) {
        BrowseAnswer a = Browse(Dispatch(), "10.1.2.3", container, "BrowseDirectChildren");
        EXPECT_EQ(a.returned, 4u);
        EXPECT_EQ(a.total, 4u);
        EXPECT_EQ(a.updateId, 2u);
        std::vector<DidlEntry> items = ParseDidl(ResultText(a));
        ASSERT_EQ(items.size(), 4u);
        EXPECT_EQ(items[0].id, "1");
        EXPECT_EQ(items[1].id, "2");
        EXPECT_EQ(items[2].id, "3");
        EXPECT_EQ(items[2].title, "song");
        EXPECT_EQ(items[2].itemClass, "object.item.audioItem");
        // A shared file's URL is the name given to AddFile under the base URL, never its path on
        // disk.
        EXPECT_EQ(items[2].res, "http://10.0.0.7:8080/1.ov");
        EXPECT_EQ(items[2].protocolInfo, std::string("http-get:*:audio/mpeg:") + kFileFourth);
        EXPECT_EQ(items[3].id, "4");
        EXPECT_EQ(items[3].itemClass, "object.item.imageItem");
        EXPECT_EQ(items[3].res, "http://10.0.0.7:8080/2.ov");
    }
    std::vector<DidlEntry> root =
        ParseDidl(ResultText(Browse(Dispatch(), "10.1.2.3", "0", "BrowseMetadata")));
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].childCount, "4");
    // Reading SystemUpdateID through dispatch gives 2, the same update id Browse returned after
    // the two adds.
    EXPECT_EQ(*Property(Dispatch(), "SystemUpdateID").AsUInt32(), 2u);
}

// Object ids are matched as exact strings. With one file added, id 3 exists but 4 does not, and so
// do none of 00, the padded forms, the path form and the bare name. Each fails with UPnP error 701
// for either flag and yields no result.
TEST_F(ContentDirectoryTest, UnknownObjectIsUPnPError701) {
    service_->AddFile("1.ov", "/tmp/a.mp4", "video/mp4");
    for (const char* id : {"4", "nonexistent", "-1", "00", "1 ", " 0", "0/1", "Display"}) {
        for (const char* flag : {"BrowseMetadata", "BrowseDirectChildren"}) {
            BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", id, flag);
            EXPECT_EQ(UPnPActionErrorCode(a.hr), 701) << id << " " << flag;
            EXPECT_TRUE(a.result.IsEmpty()) << id;
        }
    }
}

// An empty object id is taken as the root for both flags. Two live items plus one file give child
// count 3, and the children text is identical to that for id 0.
TEST_F(ContentDirectoryTest, EmptyObjectIdIsTheRoot) {
    service_->AddFile("1.ov", "/tmp/a.mp4", "video/mp4");
    BrowseAnswer meta = Browse(Dispatch(), "192.168.1.20", "", "BrowseMetadata");
    ASSERT_EQ(meta.hr, S_OK);
    std::vector<DidlEntry> root = ParseDidl(ResultText(meta));
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].id, "0");
    EXPECT_EQ(root[0].childCount, "3");
    BrowseAnswer children = Browse(Dispatch(), "192.168.1.20", "", "BrowseDirectChildren");
    ASSERT_EQ(children.hr, S_OK);
    EXPECT_EQ(children.returned, 3u);
    EXPECT_EQ(ResultText(children),
              ResultText(Browse(Dispatch(), "192.168.1.20", "0", "BrowseDirectChildren")));
}

// Every object, containers and items alike, answers BrowseMetadata with exactly itself. firstRes
// is the first res element, and a shared file's is its AddFile name under the base URL. childCount
// stays empty for items.
TEST_F(ContentDirectoryTest, BrowseMetadataOfEveryObjectReturnsThatObject) {
    ASSERT_EQ(service_->AddFile("1.ov", "/home/alice/Music/song.mp3", "audio/mpeg"), S_OK);
    ASSERT_EQ(service_->AddFile("2.ov", "/home/alice/Pictures/cat.png", "image/png"), S_OK);
    struct Case {
        const char* id;
        const char* element;
        const char* parentId;
        const char* itemClass;
        const char* title;
        const char* childCount; // containers only
        const char* firstRes;
    };
    const Case cases[] = {
        {"0", "container", "-1", "object.container", "Root", "4", ""},
        {"15", "container", "0", "object.container", "Video", "4", ""},
        {"1", "item", "0", "object.item.videoItem", "alice's Display", "",
         "http://192.168.1.5:8080/Display.ts"},
        {"2", "item", "0", "object.item.audioItem.musicTrack", "alice's Sound", "",
         "http://192.168.1.5:8080/Sound.wav"},
        {"3", "item", "0", "object.item.audioItem", "song", "", "http://192.168.1.5:8080/1.ov"},
        {"4", "item", "0", "object.item.imageItem", "cat", "", "http://192.168.1.5:8080/2.ov"},
    };
    // The root listing is taken once so each item's metadata can be compared with how it was
    // listed.
    std::vector<DidlEntry> listed =
        ParseDidl(ResultText(Browse(Dispatch(), "192.168.1.20", "0", "BrowseDirectChildren")));
    for (const Case& c : cases) {
        BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", c.id, "BrowseMetadata");
        ASSERT_EQ(a.hr, S_OK) << c.id;
        EXPECT_EQ(a.returned, 1u) << c.id;
        EXPECT_EQ(a.total, 1u) << c.id;
        std::vector<DidlEntry> entries = ParseDidl(ResultText(a));
        ASSERT_EQ(entries.size(), 1u) << c.id;
        const DidlEntry& e = entries[0];
        EXPECT_EQ(e.element, c.element) << c.id;
        EXPECT_EQ(e.id, c.id);
        EXPECT_EQ(e.parentId, c.parentId) << c.id;
        EXPECT_EQ(e.itemClass, c.itemClass) << c.id;
        EXPECT_EQ(e.title, c.title) << c.id;
        EXPECT_EQ(e.childCount, c.childCount) << c.id;
        EXPECT_EQ(e.res, c.firstRes) << c.id;
        // An item's metadata is the item as its container lists it.
        for (const DidlEntry& l : listed) {
            if (l.id == e.id) {
                EXPECT_EQ(l.allRes, e.allRes) << c.id;
                EXPECT_EQ(l.albumArt, e.albumArt) << c.id;
            }
        }
    }
}

// Four added files give six children in total: display, sound, then ids 3 to 6. Count 0 means
// everything from the start index on, and total stays 6 whatever window is asked for.
TEST_F(ContentDirectoryTest, DirectChildrenFollowStartingIndexAndRequestedCount) {
    for (int i = 0; i < 4; ++i) {
        service_->AddFile(std::to_string(i) + ".ov", "/tmp/f" + std::to_string(i) + ".mp4",
                          "video/mp4");
    }
    struct Case {
        uint32_t start;
        uint32_t count;
        std::vector<std::string> ids;
    };
    // Worked cases: start 4 with count 10 takes indexes 4 and 5, ids 5 and 6. Start 3 with the
    // largest count takes the last three. Any start at or past 6, including the largest value
    // paired with the largest count, comes out empty.
    const Case cases[] = {
        {0, 0, {"1", "2", "3", "4", "5", "6"}},
        {0, 6, {"1", "2", "3", "4", "5", "6"}},
        {0, 2, {"1", "2"}},
        {1, 1, {"2"}},
        {4, 10, {"5", "6"}},
        {5, 0, {"6"}},
        {6, 0, {}},
        {100, 3, {}},
        {0xFFFFFFFFu, 0xFFFFFFFFu, {}},
        {3, 0xFFFFFFFFu, {"4", "5", "6"}},
    };
    // Both the root and container 15 are paged the same way, since they list the same six
    // children.
    for (const char* container : {"0", "15"}) {
        for (const Case& c : cases) {
            BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", container, "BrowseDirectChildren",
                                    c.start, c.count);
            ASSERT_EQ(a.hr, S_OK);
            EXPECT_EQ(a.total, 6u) << c.start << "+" << c.count;
            EXPECT_EQ(a.returned, c.ids.size()) << c.start << "+" << c.count;
            std::vector<std::string> ids;
            for (const DidlEntry& e : ParseDidl(ResultText(a))) {
                ids.push_back(e.id);
            }
            EXPECT_EQ(ids, c.ids) << container << " " << c.start << "+" << c.count;
        }
    }
}

// Items have no children. BrowseDirectChildren on item 1 or 2 succeeds with zero returned, zero
// total and an empty listing.
TEST_F(ContentDirectoryTest, DirectChildrenOfAnItemAreNone) {
    service_->AddFile("1.ov", "/tmp/a.mp4", "video/mp4");
    for (const char* id : {"1", "2"}) {
        BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", id, "BrowseDirectChildren");
        ASSERT_EQ(a.hr, S_OK) << id;
        EXPECT_EQ(a.returned, 0u);
        EXPECT_EQ(a.total, 0u);
        EXPECT_TRUE(ParseDidl(ResultText(a)).empty());
    }
}

// Any filter text, empty, unknown, malformed or repeated, is accepted for both flags. The children
// listing it gives is identical to the one made with the default filter.
TEST_F(ContentDirectoryTest, FilterIsNeverAnError) {
    service_->AddFile("1.ov", "/tmp/a.mp4", "video/mp4");
    const std::string all =
        ResultText(Browse(Dispatch(), "192.168.1.20", "0", "BrowseDirectChildren"));
    for (const char* filter : {"", "*", "dc:title", "res@protocolInfo,upnp:albumArtURI",
                               "@childCount,res@duration", "nonsense,,@@<&>", "**"}) {
        for (const char* flag : {"BrowseDirectChildren", "BrowseMetadata"}) {
            BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", "0", flag, 0, 0, filter);
            ASSERT_EQ(a.hr, S_OK) << filter;
            EXPECT_FALSE(ParseDidl(ResultText(a)).empty()) << filter;
        }
        EXPECT_EQ(ResultText(Browse(Dispatch(), "192.168.1.20", "0", "BrowseDirectChildren", 0, 0,
                                    filter)),
                  all);
    }
}

// X_GetFeatureList writes its XML into its single out slot. The text must parse as a feature list
// with exactly one feature of version 1, and every container under it must point at id 0.
TEST_F(ContentDirectoryTest, FeatureListMapsEveryItemKindToTheRoot) {
    DISPID id = DISPID_UNKNOWN;
    ASSERT_EQ(Dispatch()->GetIDsOfNames("X_GetFeatureList", &id), S_OK);
    std::vector<Variant> args{Variant()};
    ASSERT_EQ(Dispatch()->Invoke(id, InvokeKind::Method, args, nullptr), S_OK);
    ASSERT_NE(args[0].AsString(), nullptr);
    const std::string text = *args[0].AsString();
    std::vector<AvFeature> features;
    std::string error;
    ASSERT_TRUE(ParseFeatureListWithGupnpAv(text, &features, &error)) << error << "\n" << text;
    ASSERT_EQ(features.size(), 1u) << text;
    EXPECT_EQ(features[0].name, "samsung.com_BASICVIEW");
    EXPECT_EQ(features[0].version, "1");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text.c_str()));
    std::set<std::string> types;
    // Repeated types collapse in the set, so the check is on which three item classes appear, not
    // on how many rows there are.
    for (pugi::xml_node c : doc.document_element().child("Feature").children("container")) {
        EXPECT_STREQ(c.attribute("id").value(), "0");
        types.insert(c.attribute("type").value());
    }
    EXPECT_EQ(types, (std::set<std::string>{"object.item.videoItem", "object.item.audioItem",
                                            "object.item.imageItem"}));
}

// The flag is compared with its letter case. The lower-case children flag is not taken as a
// children request, and the root's own metadata comes back instead.
TEST_F(ContentDirectoryTest, BrowseFlagInOtherLetterCaseIsAMetadataRequest) {
    BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", "0", "browsedirectchildren");
    EXPECT_EQ(a.returned, 1u);
    std::vector<DidlEntry> entries = ParseDidl(ResultText(a));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].element, "container");
}

// Ampersand, angle brackets and quotes from a file path reach the title escaped in the XML text
// and come back unchanged after parsing. The file is named 3.ov, yet it takes the third place
// after the live items, like any first added file.
TEST_F(ContentDirectoryTest, SharedFileTextsAreEscaped) {
    ASSERT_EQ(service_->AddFile("3.ov", "/films/Tom & Jerry <\"best\">.avi", "video/avi"), S_OK);
    BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", "0", "BrowseDirectChildren");
    std::string text = ResultText(a);
    EXPECT_NE(text.find("Tom &amp; Jerry &lt;"), std::string::npos) << text;
    std::vector<DidlEntry> items = ParseDidl(text);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].title, "Tom & Jerry <\"best\">");
    EXPECT_EQ(items[2].res, "http://192.168.1.5:8080/3.ov");
    EXPECT_EQ(items[0].res, "http://192.168.1.5:8080/Display.ts");
}

// The GetSystemUpdateID action reports the counter and then advances it, while property reads
// leave it alone. From a fresh service the action returns 0, two reads give 1, and the next action
// returns 1 and leaves 2. ContainerUpdateIDs then reads 0,2 and A_ARG_TYPE_UpdateID reads 2.
// Variables without a value read as empty.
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

// One AddFile raises a single event carrying DISPIDs 16 and 17. It also moves SystemUpdateID to 1
// and ContainerUpdateIDs to 0,1.
TEST_F(ContentDirectoryTest, AddFileSignalsTheAdvisedSink) {
    ComPtr<RecordingSink> sink(new RecordingSink);
    ASSERT_EQ(service_->Advise(sink.Get()), S_OK);
    ASSERT_EQ(service_->AddFile("1.ov", "/tmp/a.mp4", "video/mp4"), S_OK);
    ASSERT_EQ(sink->reports.size(), 1u);
    EXPECT_EQ(sink->reports[0], (std::vector<DISPID>{16, 17}));
    EXPECT_EQ(*Property(Dispatch(), "SystemUpdateID").AsUInt32(), 1u);
    EXPECT_EQ(*Property(Dispatch(), "ContainerUpdateIDs").AsString(), "0,1");

    // Unadvise does not need the sink back: passing null drops the current one, and later adds
    // reach nobody.
    EXPECT_EQ(service_->Unadvise(nullptr), S_OK);
    EXPECT_FALSE(service_->HasEventSink());
    service_->AddFile("2.ov", "/tmp/b.mp4", "video/mp4");
    EXPECT_EQ(sink->reports.size(), 1u);
}

TEST_F(ContentDirectoryTest, AdviseWithoutSinkInterfaceFailsAndForgetsTheOldSink) {
    // Unadvise before any Advise still returns S_OK.
    EXPECT_EQ(service_->Unadvise(nullptr), S_OK); // before any Advise
    ComPtr<RecordingSink> sink(new RecordingSink);
    ASSERT_EQ(service_->Advise(sink.Get()), S_OK);
    ComPtr<PlainObject> plain(new PlainObject);
    // An object without the sink interface is refused with E_NOINTERFACE, and the earlier sink is
    // dropped as well, so the next AddFile reports nothing.
    EXPECT_EQ(service_->Advise(plain.Get()), E_NOINTERFACE);
    EXPECT_FALSE(service_->HasEventSink());
    service_->AddFile("1.ov", "/tmp/a.mp4", "video/mp4");
    EXPECT_TRUE(sink->reports.empty());
}

TEST_F(ContentDirectoryTest, AddFileWithoutMimeTypeChangesNothing) {
    ComPtr<RecordingSink> sink(new RecordingSink);
    service_->Advise(sink.Get());
    // A file without a MIME type is refused with E_NOTIMPL before anything changes. No event is
    // sent, the listing keeps its two live items and the update id stays 0.
    EXPECT_EQ(service_->AddFile("1.ov", "/tmp/a.mp4", ""), E_NOTIMPL);
    EXPECT_TRUE(sink->reports.empty());
    BrowseAnswer a = Browse(Dispatch(), "192.168.1.20", "0", "BrowseDirectChildren");
    EXPECT_EQ(a.returned, 2u);
    EXPECT_EQ(a.updateId, 0u);
}

// Client info is keyed by address: a second call for the same address replaces its value, here 1
// with 3, and other addresses keep theirs.
TEST_F(ContentDirectoryTest, ClientInfoIsStoredPerAddress) {
    service_->SetClientInfo("192.168.1.20", 1);
    service_->SetClientInfo("192.168.1.21", 2);
    service_->SetClientInfo("192.168.1.20", 3);
    EXPECT_EQ(service_->ClientTable(),
              (std::map<std::string, int32_t>{{"192.168.1.20", 3}, {"192.168.1.21", 2}}));
}

// One renderer address and the base URL expected once it has been resolved on a fresh service.
struct ResolveCase {
    const char* renderer;
    const char* expected; // base URL after a browse from a fresh service; "" for none
};

class ResolveBaseUrlTest : public ::testing::TestWithParam<ResolveCase> {};

// Each case resolves on its own new service, so no base URL from an earlier case can carry over
// into the expected value.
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
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_EQ(bare[0].res, "Display.ts");
    EXPECT_EQ(bare[1].res, "Sound.wav");
    EXPECT_EQ(bare[0].albumArt, "Desktop.jpg");

    Browse(Dispatch(), "10.9.9.9", "0", "BrowseDirectChildren");
    for (const char* renderer : {"172.16.0.9", static_cast<const char*>(nullptr)}) {
        std::vector<DidlEntry> items =
            ParseDidl(ResultText(Browse(Dispatch(), renderer, "0", "BrowseDirectChildren")));
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].res, "http://10.0.0.7:8080/Display.ts");
    }
}

TEST(ContentDirectory, UnreadableAddressTableIsReportedAndKeepsTheAddress) {
    ContentDirectoryEnvironment env = TestEnvironment();
    int failure = EIO;
    // The stub table reader fails with whatever error the captured variable holds at call time, so
    // the second resolve sees ENOMEM.
    env.addressTable = [&failure](int* error) -> std::optional<std::vector<Ipv4Address>> {
        *error = failure;
        return std::nullopt;
    };
    ComPtr<CContentDirectoryService> service = CContentDirectoryService::Create(env);
    service->SetPort(8080);
    std::vector<std::string> texts;
    // Debug output is captured only around the two resolves and released afterwards, so later
    // tests print normally.
    SetDebugCapture([&](const std::string& t) { texts.push_back(t); });
    service->ResolveBaseUrl("192.168.1.20");
    failure = ENOMEM;
    service->ResolveBaseUrl("192.168.1.20");
    SetDebugCapture({});
    // A general failure reports its error number, while ENOMEM gets its own allocation message;
    // neither resolve sets a base URL.
    EXPECT_EQ(texts, (std::vector<std::string>{"GetIpAddrTable failed with error 5\n",
                                               "Memory allocation failed for GetIpAddrTable\n"}));
    EXPECT_EQ(service->BaseUrl(), "");
}

// A 150-character user name is cut to 99 characters before the suffix in both live titles.
TEST(ContentDirectory, LongUserNameIsShortened) {
    ContentDirectoryEnvironment env = TestEnvironment();
    env.userName = [] { return std::string(150, 'u'); };
    ComPtr<CContentDirectoryService> service = CContentDirectoryService::Create(env);
    service->SetPort(1);
    std::optional<std::string> text;
    uint32_t n = 0, t = 0, u = 0;
    // Called directly on the service with no endpoint, so nothing is resolved and only the titles
    // matter here, not the URLs.
    service->Browse(nullptr, "0", "BrowseDirectChildren", "", 0, 0, "", &text, &n, &t, &u);
    ASSERT_TRUE(text.has_value());
    std::vector<DidlEntry> items = ParseDidl(*text);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].title, std::string(99, 'u') + "'s Display");
    EXPECT_EQ(items[1].title, std::string(99, 'u') + "'s Sound");
}

struct ClassCase {
    const char* mime;
    const char* itemClass;
};

class ItemClassTest : public ::testing::TestWithParam<ClassCase> {};

// Only the start of the MIME type picks audio or image. Anything else is a video item, including
// unknown types and one that names audio further in.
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
    // Two hundred and fifty two-byte characters come back as kMaxTitleChars characters, twice as
    // many bytes, so the cut counts characters, not bytes.
    EXPECT_EQ(FileTitle(umlauts).size(), kMaxTitleChars * 2);
}

// A BEL character in a file name becomes a space in the title and never reaches the XML, so the
// listing still parses.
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
    // The live items (display and sound), then the file.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].title, "bell name");
    EXPECT_EQ(items[2].res, "http://192.168.1.5:8080/1.ov");
}

// Both capability actions write an empty string into their one out slot. Search, found at DISPID
// 18, succeeds and leaves its four out slots empty.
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

namespace {

// A renderer's profile as the settings would hand it out, by the User-Agent it browses with.
struct ProfileCase {
    const char* agent;
    // Bytes per transport packet; at 192 the time-stamped form is listed before the plain one.
    uint32_t packetsize;
    // 1 switches the derived live names to the AC-3 family, 0 keeps the AAC ones.
    uint32_t audiocodec;
    // 0 drops the DLNA fields, leaving * as the fourth protocolInfo field of every resource.
    uint32_t dlna;
    // Empty falls back to video/mpeg for the 188-byte form. The time-stamped type is ignored here,
    // since the 188-byte form keeps video/mpeg.
    const char* mime;
    // Empty lets the name be derived from size and codec. When set, it replaces only the 188-byte
    // form's name, and the 192-byte form keeps its derived one.
    const char* pn;
    // 720 by 576 yields the SD names, while 1280 by 720 and 1920 by 1080 yield the HD ones.
    uint32_t width;
    uint32_t height;
    std::vector<std::pair<std::string, std::string>> res; // path, protocolInfo
};

// Tail shared by every live video label with DLNA fields on, the same flags as kLive188Protocol.
constexpr const char* kLiveFlags = ";DLNA.ORG_OP=00;DLNA.ORG_CI=0;"
                                   "DLNA.ORG_FLAGS=01700000000000000000000000000000";

// For example, Live("video/mpeg", "X") gives http-get:*:video/mpeg:DLNA.ORG_PN=X followed by
// kLiveFlags.
std::string Live(const char* mime, const char* pn) {
    return std::string("http-get:*:") + mime + ":DLNA.ORG_PN=" + pn + kLiveFlags;
}

} // namespace

// Each case names a User-Agent, the profile it maps to and the display's resources in the order
// expected. Both the root's children listing and the display's own metadata must carry exactly
// those resources.
TEST(ContentDirectoryLabels, TheBrowsingRenderersProfileChoosesTheForms) {
    const std::string base = "http://192.168.1.5:8080/";
    const ProfileCase cases[] = {
        {"Default TV",
         188,
         0,
         1,
         "",
         "",
         1920,
         1080,
         {{"Display.ts", Live("video/mpeg", "AVC_TS_MP_HD_AAC_MULT5_ISO")},
          {"Display-192.ts", Live("video/vnd.dlna.mpeg-tts", "AVC_TS_MP_HD_AAC_MULT5_T")}}},
        {"SD TV",
         188,
         0,
         1,
         "video/mpeg",
         "",
         720,
         576,
         {{"Display.ts", Live("video/mpeg", "AVC_TS_MP_SD_AAC_MULT5_ISO")},
          {"Display-192.ts", Live("video/vnd.dlna.mpeg-tts", "AVC_TS_MP_SD_AAC_MULT5_T")}}},
        {"Console with AC-3",
         188,
         1,
         1,
         "video/mpeg",
         "",
         1280,
         720,
         {{"Display.ts", Live("video/mpeg", "AVC_TS_MP_HD_AC3_ISO")},
          {"Display-192.ts", Live("video/vnd.dlna.mpeg-tts", "AVC_TS_MP_HD_AC3_T")}}},
        {"Time-stamped first",
         192,
         0,
         1,
         "",
         "",
         1920,
         1080,
         {{"Display-192.ts", Live("video/vnd.dlna.mpeg-tts", "AVC_TS_MP_HD_AAC_MULT5_T")},
          {"Display.ts", Live("video/mpeg", "AVC_TS_MP_HD_AAC_MULT5_ISO")}}},
        {"No DLNA fields",
         188,
         0,
         0,
         "video/mpeg",
         "",
         1920,
         1080,
         {{"Display.ts", "http-get:*:video/mpeg:*"},
          {"Display-192.ts", "http-get:*:video/vnd.dlna.mpeg-tts:*"}}},
        // The 192-byte type never labels 188-byte packets, whatever the profile says.
        {"Old settings file",
         188,
         0,
         1,
         "video/vnd.dlna.mpeg-tts",
         "",
         1920,
         1080,
         {{"Display.ts", Live("video/mpeg", "AVC_TS_MP_HD_AAC_MULT5_ISO")},
          {"Display-192.ts", Live("video/vnd.dlna.mpeg-tts", "AVC_TS_MP_HD_AAC_MULT5_T")}}},
        {"Own type and name",
         188,
         1,
         1,
         "video/mp2t",
         "AVC_TS_HD_24_AC3_ISO",
         1920,
         1080,
         {{"Display.ts", Live("video/mp2t", "AVC_TS_HD_24_AC3_ISO")},
          {"Display-192.ts", Live("video/vnd.dlna.mpeg-tts", "AVC_TS_MP_HD_AC3_T")}}},
    };
    ContentDirectoryEnvironment env = TestEnvironment();
    // An unknown agent gets the default view, and a matching agent overrides the profile fields.
    // snprintf keeps each string within its fixed array.
    env.rendererView = [&cases](const std::string& agent) {
        RendererView view = DefaultRendererView();
        for (const ProfileCase& c : cases) {
            if (agent == c.agent) {
                view.profileName = c.agent;
                view.profile.packetsize = c.packetsize;
                view.profile.audiocodec = c.audiocodec;
                view.profile.dlna = c.dlna;
                std::snprintf(view.profile.mime, sizeof view.profile.mime, "%s", c.mime);
                std::snprintf(view.profile.pn, sizeof view.profile.pn, "%s", c.pn);
                view.width = c.width;
                view.height = c.height;
            }
        }
        return view;
    };
    ComPtr<CContentDirectoryService> service = CContentDirectoryService::Create(env);
    service->SetPort(8080);
    service->AddFile("1.ov", "/tmp/a.mp4", "video/mp4");
    for (const ProfileCase& c : cases) {
        for (const char* flag : {"BrowseDirectChildren", "BrowseMetadata"}) {
            // Metadata is asked of the display itself and children of the root, so items[0] is the
            // display either way.
            const char* id = std::string(flag) == "BrowseMetadata" ? "1" : "0";
            BrowseAnswer a = Browse(service.Get(), "192.168.1.20", id, flag, 0, 0, "*", c.agent);
            ASSERT_EQ(a.hr, S_OK);
            ASSERT_NE(a.result.AsString(), nullptr);
            const std::string text = *a.result.AsString();
            std::vector<DidlEntry> items = ParseDidl(text);
            ASSERT_FALSE(items.empty());
            std::vector<std::pair<std::string, std::string>> expected;
            for (const auto& [path, info] : c.res) {
                expected.emplace_back(base + path, info);
            }
            EXPECT_EQ(items[0].allRes, expected) << c.agent << " " << flag;
            // The live picture has no length in time.
            for (const std::string& duration : items[0].durations) {
                EXPECT_EQ(duration, "") << text;
            }
            // Only the children listing has a third entry, the added file, and its fourth field
            // follows the DLNA setting alone.
            if (items.size() > 2) {
                EXPECT_EQ(items[2].protocolInfo,
                          c.dlna != 0 ? std::string("http-get:*:video/mp4:") + kFileFourth
                                      : std::string("http-get:*:video/mp4:*"))
                    << c.agent;
            }
        }
    }
}

// The thumbnail is expected at a quarter of the screen size, and its album art profile follows
// that size. 480 by 270 gives JPEG_SM, 160 by 120 gives JPEG_TN and 960 by 540 gives JPEG_MED.
TEST(ContentDirectoryLabels, AlbumArtProfileMatchesTheThumbnailsSize) {
    struct Case {
        int screenWidth;
        int screenHeight;
        const char* profileId;
    };
    for (const Case& c :
         {Case{1920, 1080, "JPEG_SM"}, Case{640, 480, "JPEG_TN"}, Case{3840, 2160, "JPEG_MED"}}) {
        TempFolder folder;
        auto snapshot = std::make_shared<SolidSnapshot>(c.screenWidth, c.screenHeight);
        ComPtr<CContentDirectoryService> service =
            CContentDirectoryService::Create(TestEnvironment(folder.Path(), snapshot));
        service->SetPort(8080);
        BrowseAnswer a = Browse(service.Get(), "192.168.1.20", "1", "BrowseMetadata");
        ASSERT_EQ(a.hr, S_OK);
        std::vector<DidlEntry> items = ParseDidl(*a.result.AsString());
        ASSERT_EQ(items.size(), 1u);
        // The JPEG is read back from the folder after the browse, so its size is checked on the
        // file itself.
        const auto [w, h] = JpegSize(folder.Path() + "Desktop.jpg");
        EXPECT_EQ(w, c.screenWidth / 4);
        EXPECT_EQ(h, c.screenHeight / 4);
        EXPECT_EQ(items[0].albumArtProfile, c.profileId) << w << "x" << h;
    }
    // Before any thumbnail is written its size is unknown: no profile is claimed.
    ComPtr<CContentDirectoryService> none = CContentDirectoryService::Create(TestEnvironment());
    none->SetPort(8080);
    std::vector<DidlEntry> items =
        ParseDidl(*Browse(none.Get(), "192.168.1.20", "1", "BrowseMetadata").result.AsString());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].albumArtProfile, "");
    EXPECT_EQ(items[0].albumArt, "http://192.168.1.5:8080/Desktop.jpg");
}

namespace {

// Live audio label. An empty profile name leaves out the DLNA.ORG_PN field altogether, as for wav
// and flac.
std::string LiveSound(const std::string& mime, const std::string& pn) {
    return "http-get:*:" + mime + ":" + (pn.empty() ? "" : "DLNA.ORG_PN=" + pn + ";") +
           "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
}

} // namespace

// The sound item beside the display: every form at its own URL, labelled as live and
// unseekable with a long duration, in the order the browsing renderer's profile asks for.
TEST(ContentDirectorySound, SoundItemOffersEveryFormInTheProfilesOrder) {
    const std::string base = "http://192.168.1.5:8080/";
    // Five forms, each at its own URL, whose default order is wav, pcm, mp3, aac, flac.
    const std::pair<std::string, std::string> wav{base + "Sound.wav", LiveSound("audio/wav", "")};
    const std::pair<std::string, std::string> pcm{
        base + "Sound.pcm", LiveSound("audio/L16;rate=48000;channels=2", "LPCM")};
    const std::pair<std::string, std::string> mp3{base + "Sound.mp3",
                                                  LiveSound("audio/mpeg", "MP3")};
    const std::pair<std::string, std::string> aac{base + "Sound.aac",
                                                  LiveSound("audio/vnd.dlna.adts", "AAC_ADTS_320")};
    const std::pair<std::string, std::string> flac{base + "Sound.flac",
                                                   LiveSound("audio/flac", "")};
    struct Case {
        const char* agent;
        // Names one form to move to the front, while the rest keep the default order; pcm gives
        // pcm, wav, mp3, aac, flac.
        const char* audiofirst;
        uint32_t dlna;
        std::vector<std::pair<std::string, std::string>> res;
    };
    const Case cases[] = {
        {"Default", "", 1, {wav, pcm, mp3, aac, flac}},
        {"Mp3First", "mp3", 1, {mp3, wav, pcm, aac, flac}},
        {"FlacFirst", "flac", 1, {flac, wav, pcm, mp3, aac}},
        {"PcmFirst", "pcm", 1, {pcm, wav, mp3, aac, flac}},
        {"NoDlna",
         "aac",
         0,
         {{aac.first, "http-get:*:audio/vnd.dlna.adts:*"},
          {wav.first, "http-get:*:audio/wav:*"},
          {pcm.first, "http-get:*:audio/L16;rate=48000;channels=2:*"},
          {mp3.first, "http-get:*:audio/mpeg:*"},
          {flac.first, "http-get:*:audio/flac:*"}}},
    };
    ContentDirectoryEnvironment env = TestEnvironment();
    // Agents are matched to cases as in the video label test, and an unknown agent keeps the
    // default view.
    env.rendererView = [&cases](const std::string& agent) {
        RendererView view = DefaultRendererView();
        for (const Case& c : cases) {
            if (agent == c.agent) {
                view.profile.dlna = c.dlna;
                std::snprintf(view.profile.audiofirst, sizeof view.profile.audiofirst, "%s",
                              c.audiofirst);
            }
        }
        return view;
    };
    ComPtr<CContentDirectoryService> service = CContentDirectoryService::Create(env);
    service->SetPort(8080);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agent);
        for (const char* container : {"0", "15"}) {
            BrowseAnswer a = Browse(service.Get(), "192.168.1.20", container,
                                    "BrowseDirectChildren", 0, 0, "*", c.agent);
            ASSERT_EQ(a.hr, S_OK);
            EXPECT_EQ(a.total, 2u);
            std::vector<DidlEntry> items = ParseDidl(*a.result.AsString());
            ASSERT_EQ(items.size(), 2u);
            EXPECT_EQ(items[1].id, "2");
            EXPECT_EQ(items[1].parentId, "0");
            EXPECT_EQ(items[1].title, "alice's Sound");
            EXPECT_EQ(items[1].itemClass, "object.item.audioItem.musicTrack");
            EXPECT_EQ(items[1].allRes, c.res);
            // One duration for each of the five forms.
            EXPECT_EQ(items[1].durations, std::vector<std::string>(5, "99:59:59.000"));
            // The sound item carries no album art, unlike the display.
            EXPECT_EQ(items[1].albumArt, "");
        }
        // Its metadata is the item as listed.
        BrowseAnswer meta =
            Browse(service.Get(), "192.168.1.20", "2", "BrowseMetadata", 0, 0, "*", c.agent);
        ASSERT_EQ(meta.hr, S_OK);
        std::vector<DidlEntry> items = ParseDidl(*meta.result.AsString());
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].allRes, c.res);
    }
}
