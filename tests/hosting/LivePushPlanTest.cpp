// What Orvella offers a renderer it plays on: the form its sink list takes best, and the
// DIDL-Lite that goes with SetAVTransportURI.

#include "hosting/LivePushPlan.h"

#include <pugixml.hpp>

#include <gtest/gtest.h>

namespace {

const DlnaLabel kIso{"video/mpeg",
                     "DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO;DLNA.ORG_OP=00;DLNA.ORG_CI=0"};
const DlnaLabel kTts{"video/vnd.dlna.mpeg-tts",
                     "DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_T;DLNA.ORG_OP=00;DLNA.ORG_CI=0"};
const DlnaLabel kPlainIso{"video/mpeg", "*"};

struct MatchCase {
    const char* sinks;
    DlnaLabel label;
    int expected;
};

class SinkMatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SinkMatchTable, ScoresTheBestEntry) {
    EXPECT_EQ(SinkMatch(GetParam().label, GetParam().sinks), GetParam().expected)
        << GetParam().sinks;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SinkMatchTable,
    ::testing::Values(
        MatchCase{"", kIso, 0}, MatchCase{"http-get:*:audio/mpeg:*", kIso, 0},
        MatchCase{"rtsp-rtp-udp:*:video/mpeg:*", kIso, 0}, MatchCase{"http-get:*:*:*", kIso, 1},
        MatchCase{"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_EU_ISO", kIso, 1},
        MatchCase{"http-get:*:video/mpeg:*", kIso, 2},
        MatchCase{"http-get:*:VIDEO/MPEG:*", kIso, 2},
        MatchCase{" http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO ", kIso, 3},
        MatchCase{"http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO;DLNA.ORG_OP=01,"
                  "http-get:*:*:*",
                  kIso, 3},
        // Our label without a DLNA name matches a named entry by its MIME only.
        MatchCase{"http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO", kPlainIso, 1},
        MatchCase{"http-get:*:video/mpeg", kIso, 0}, // three fields: not an entry
        MatchCase{",,,:::,", kIso, 0}));

TEST(ChooseLiveForm, MimeAndDlnaNameBeatMimeAlone) {
    // 188 matches by MIME alone, 192 by MIME and name: 192 wins though it is second.
    const std::string sinks = "http-get:*:video/mpeg:*,http-get:*:video/vnd.dlna.mpeg-tts:"
                              "DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_T";
    FormChoice c = ChooseLiveForm({kIso, kTts}, sinks);
    EXPECT_TRUE(c.matched);
    EXPECT_EQ(c.index, 1u);
}

TEST(ChooseLiveForm, ATieGoesToTheProfilesOwnOrder) {
    const std::string sinks = "http-get:*:*:*";
    EXPECT_EQ(ChooseLiveForm({kTts, kIso}, sinks).index, 0u);
    EXPECT_EQ(ChooseLiveForm({kIso, kTts}, sinks).index, 0u);
}

TEST(ChooseLiveForm, NothingMatchedGivesTheDefaultAndSaysSo) {
    FormChoice c = ChooseLiveForm({kTts, kIso}, "http-get:*:audio/mpeg:*");
    EXPECT_FALSE(c.matched);
    EXPECT_EQ(c.index, 0u);
}

TEST(PushDidl, OneVideoItemWithItsResourceEscaped) {
    const std::string url = "http://198.18.0.1:8200/Display.ts";
    const std::string text = PushDidl("Ann & Bob's <Display>", url, kIso.ProtocolInfo());
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text.c_str()));
    pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(root.name(), "DIDL-Lite");
    EXPECT_STREQ(root.attribute("xmlns").as_string(),
                 "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/");
    pugi::xml_node item = root.child("item");
    EXPECT_STREQ(item.attribute("restricted").as_string(), "1");
    EXPECT_STREQ(item.child_value("dc:title"), "Ann & Bob's <Display>");
    EXPECT_STREQ(item.child_value("upnp:class"), "object.item.videoItem");
    EXPECT_EQ(item.child("res").text().as_string(), url);
    EXPECT_EQ(std::string(item.child("res").attribute("protocolInfo").as_string()),
              "http-get:*:video/mpeg:" + kIso.fourthField);
}

} // namespace
