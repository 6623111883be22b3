// The plain helpers of the renderer control: naming a renderer, reading its events, and the
// URL check that keeps a renderer from pointing us at another host.

#include "platform/upnp/RendererControl.h"

#include <gtest/gtest.h>

namespace {

// Only the name, UDN and model are set; every other field keeps its default.
RendererInfo Renderer(const char* name, const char* udn, const char* model = "") {
    RendererInfo r;
    r.friendlyName = name;
    r.udn = udn;
    r.modelName = model;
    return r;
}

// FindRenderer matches by UDN before name and ignores case. In the cases, "aaa-1" finds
// "uuid:AAA-1" without its prefix, the two "Twin" entries make that name match nothing while
// "uuid:t-2" still finds one of them, and a partial name ("Living") or an empty query finds none.
TEST(FindRenderer, ByUdnThenByNameIgnoringCase) {
    const std::vector<RendererInfo> list{
        Renderer("Living Room", "uuid:AAA-1"), Renderer("Kitchen", "uuid:bbb-2"),
        Renderer("Twin", "uuid:t-1"), Renderer("Twin", "uuid:t-2")};
    struct Case {
        const char* query;
        const char* udn; // nullptr: none
    };
    for (const Case& c :
         {Case{"uuid:AAA-1", "uuid:AAA-1"}, Case{"aaa-1", "uuid:AAA-1"},
          Case{"living room", "uuid:AAA-1"}, Case{"KITCHEN", "uuid:bbb-2"}, Case{"Twin", nullptr},
          Case{"uuid:t-2", "uuid:t-2"}, Case{"Living", nullptr}, Case{"", nullptr}}) {
        const RendererInfo* r = FindRenderer(list, c.query);
        if (c.udn == nullptr) {
            EXPECT_EQ(r, nullptr) << c.query;
        } else {
            ASSERT_NE(r, nullptr) << c.query;
            EXPECT_EQ(r->udn, c.udn) << c.query;
        }
    }
}

// Label puts the model in parentheses after the name, and AgentText joins manufacturer and model
// with one space. Each drops its model part when the model is empty, and an empty list is rendered
// as "none".
TEST(RendererInfo, LabelAndAgentText) {
    RendererInfo r = Renderer("TV", "uuid:1", "KD-55");
    r.manufacturer = "Sony";
    EXPECT_EQ(r.Label(), "TV (KD-55)");
    EXPECT_EQ(r.AgentText(), "Sony KD-55");
    r.modelName.clear();
    EXPECT_EQ(r.Label(), "TV");
    EXPECT_EQ(r.AgentText(), "Sony");
    EXPECT_EQ(RendererList({}), "none");
}

// The state is read only from InstanceID 0, even when another instance comes first, and element
// prefixes do not matter. A LastChange without TransportState, a cut-off document or an empty
// string all give "".
TEST(TransportStateOfLastChange, InstanceZeroWithAnyPrefix) {
    struct Case {
        const char* event;
        const char* state;
    };
    for (const Case& c :
         {Case{"<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">"
               "<TransportState val=\"PLAYING\"/><CurrentTrack val=\"1\"/></InstanceID></Event>",
               "PLAYING"},
          Case{"<e:Event xmlns:e=\"urn:x\"><e:InstanceID val=\"1\"><e:TransportState "
               "val=\"STOPPED\"/></e:InstanceID><e:InstanceID val=\"0\"><e:TransportState "
               "val=\"PAUSED_PLAYBACK\"/></e:InstanceID></e:Event>",
               "PAUSED_PLAYBACK"},
          Case{"<Event><InstanceID val=\"0\"><Volume val=\"3\"/></InstanceID></Event>", ""},
          Case{"<Event><InstanceID val=\"0\">", ""}, Case{"", ""}}) {
        EXPECT_EQ(TransportStateOfLastChange(c.event), c.state) << c.event;
    }
}

// The check passes only for http, in any letter case, with a host equal to the given IPv4 address
// and an optional port. A longer address that starts with it (".30"), user info on either side of
// '@', https, a relative URL and an empty authority all fail.
TEST(UrlHostIs, OnlyThatIpv4Host) {
    struct Case {
        const char* url;
        bool same;
    };
    for (const Case& c :
         {Case{"http://198.18.0.3:49494/upnp/control/rendertransport1", true},
          Case{"HTTP://198.18.0.3/x", true}, Case{"http://198.18.0.3", true},
          Case{"http://198.18.0.30:80/x", false}, Case{"http://198.18.0.3@10.0.0.1/x", false},
          Case{"http://evil@198.18.0.3/x", false}, Case{"https://198.18.0.3/x", false},
          Case{"/relative", false}, Case{"http://", false}}) {
        EXPECT_EQ(UrlHostIs(c.url, "198.18.0.3"), c.same) << c.url;
    }
}

} // namespace
