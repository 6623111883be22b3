// What Orvella offers a renderer it plays on: the form its sink list takes best, and the
// DIDL-Lite that goes with SetAVTransportURI.

#include "hosting/LivePushPlan.h"

#include <pugixml.hpp>

#include <gtest/gtest.h>

namespace {

// Each DlnaLabel pairs a MIME type with the fourth protocolInfo field; kIso and kTts differ in
// both, so a sink can match one by MIME and the other by MIME and name.
const DlnaLabel kIso{"video/mpeg",
                     "DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO;DLNA.ORG_OP=00;DLNA.ORG_CI=0"};
const DlnaLabel kTts{"video/vnd.dlna.mpeg-tts",
                     "DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_T;DLNA.ORG_OP=00;DLNA.ORG_CI=0"};
// kPlainIso carries a wildcard in place of a DLNA name.
const DlnaLabel kPlainIso{"video/mpeg", "*"};
const DlnaLabel kWav{"audio/wav", "DLNA.ORG_OP=00;DLNA.ORG_CI=0"};
const DlnaLabel kMp3{"audio/mpeg", "DLNA.ORG_PN=MP3;DLNA.ORG_OP=00;DLNA.ORG_CI=0"};
const DlnaLabel kL16{"audio/L16;rate=48000;channels=2", "DLNA.ORG_PN=LPCM;DLNA.ORG_OP=00"};

// One row: a comma-separated sink list as a renderer reports it, the label offered, and the score
// SinkMatch should give.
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

// The rows fix the scale. 0 means no http-get entry fits: another MIME, another protocol, fewer
// than four fields, or MIME parameters that differ. 1 is a wildcard MIME, another DLNA name, or
// another spelling of a sound type. 2 is the same MIME, compared without case, with a wildcard
// fourth field. 3 is MIME and DLNA name, with later flags after the name and spaces around an
// entry ignored. The best entry wins.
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
        MatchCase{",,,:::,", kIso, 0},
        // Sound: another name of our type counts as a weak match, never as our own.
        MatchCase{"http-get:*:audio/x-wav:*", kWav, 1},
        MatchCase{"http-get:*:audio/wav:*", kWav, 2},
        MatchCase{"http-get:*:audio/x-flac:*", kWav, 0},
        MatchCase{"http-get:*:audio/mp3:*", kMp3, 1},
        MatchCase{"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", kMp3, 3},
        MatchCase{"http-get:*:audio/L16;rate=44100;channels=2:*", kL16, 0},
        MatchCase{"http-get:*:audio/L16;rate=48000;channels=2:DLNA.ORG_PN=LPCM", kL16, 3}));

// One row: a sink list and whether SinkTakesVideo and SinkTakesSoundOnly should report true for
// it.
struct SpeakerCase {
    const char* sinks;
    bool video;
    bool soundOnly;
};

// Who is a speaker: sound types and nothing that takes video; a wildcard takes video.
TEST(SinkKinds, SoundTypesAloneMakeASpeaker) {
    // An image entry neither blocks nor makes a speaker, and an entry over another protocol is
    // ignored either way.
    const SpeakerCase rows[] = {
        {"", false, false},
        {"http-get:*:audio/mpeg:*,http-get:*:audio/x-flac:*", false, true},
        {"http-get:*:audio/mpeg:*,http-get:*:video/mpeg:*", true, false},
        {"http-get:*:audio/mpeg:*,http-get:*:*:*", true, false},
        {"http-get:*:AUDIO/MPEG:*,http-get:*:image/jpeg:*", false, true},
        // Only what can be fetched over HTTP counts.
        {"http-get:*:audio/mpeg:*,rtsp-rtp-udp:*:video/mpeg:*", false, true},
        {"rtsp-rtp-udp:*:audio/mpeg:*", false, false},
        {"http-get:*:image/jpeg:*", false, false},
    };
    for (const SpeakerCase& row : rows) {
        EXPECT_EQ(SinkTakesVideo(row.sinks), row.video) << row.sinks;
        EXPECT_EQ(SinkTakesSoundOnly(row.sinks), row.soundOnly) << row.sinks;
    }
}

TEST(ChooseLiveForm, MimeAndDlnaNameBeatMimeAlone) {
    // 188 matches by MIME alone, 192 by MIME and name: 192 wins though it is second.
    const std::string sinks = "http-get:*:video/mpeg:*,http-get:*:video/vnd.dlna.mpeg-tts:"
                              "DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_T";
    // The labels go in the profile's order; the result gives the index of the best-scoring one and
    // whether any matched.
    FormChoice c = ChooseLiveForm({kIso, kTts}, sinks);
    EXPECT_TRUE(c.matched);
    EXPECT_EQ(c.index, 1u);
}

TEST(ChooseLiveForm, ATieGoesToTheProfilesOwnOrder) {
    const std::string sinks = "http-get:*:*:*";
    // Under a wildcard entry both labels score 1, so the first listed wins in either order.
    EXPECT_EQ(ChooseLiveForm({kTts, kIso}, sinks).index, 0u);
    EXPECT_EQ(ChooseLiveForm({kIso, kTts}, sinks).index, 0u);
}

TEST(ChooseLiveForm, NothingMatchedGivesTheDefaultAndSaysSo) {
    // The audio-only list gives both labels 0: the first label is still returned, flagged as
    // unmatched.
    FormChoice c = ChooseLiveForm({kTts, kIso}, "http-get:*:audio/mpeg:*");
    EXPECT_FALSE(c.matched);
    EXPECT_EQ(c.index, 0u);
}

// One row: the item to push, its URL and label, and the id, title, class and duration the DIDL
// must show.
struct DidlCase {
    PushItem item;
    const char* url;
    DlnaLabel label;
    const char* id;
    const char* title;
    const char* itemClass;
    const char* duration; // "" when the res has none
};

// The item as the ContentDirectory lists it, with its one res, escaped.
TEST(PushDidl, TheDisplayOrTheSoundItemWithItsResource) {
    // The display title is the host name plus "'s Display" and keeps its markup characters once
    // parsed back. A sound item with an empty name is titled "Sound" alone, and only sound items
    // carry a duration.
    const DidlCase rows[] = {
        {DisplayPushItem("Ann & Bob <x>"), "http://198.18.0.1:8200/Display.ts", kIso, "1",
         "Ann & Bob <x>'s Display", "object.item.videoItem", ""},
        {SoundPushItem("ann"), "http://198.18.0.1:8200/Sound.mp3", kMp3, "2", "ann's Sound",
         "object.item.audioItem.musicTrack", "99:59:59.000"},
        {SoundPushItem(""), "http://198.18.0.1:8200/Sound.wav", kWav, "2", "Sound",
         "object.item.audioItem.musicTrack", "99:59:59.000"},
    };
    for (const DidlCase& row : rows) {
        SCOPED_TRACE(row.url);
        const std::string text = PushDidl(row.item, row.url, row.label.ProtocolInfo());
        pugi::xml_document doc;
        // An unparsable document stops the whole test, not just this row.
        ASSERT_TRUE(doc.load_string(text.c_str()));
        pugi::xml_node root = doc.document_element();
        EXPECT_STREQ(root.name(), "DIDL-Lite");
        EXPECT_STREQ(root.attribute("xmlns").as_string(),
                     "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/");
        pugi::xml_node item = root.child("item");
        EXPECT_STREQ(item.attribute("id").as_string(), row.id);
        EXPECT_STREQ(item.attribute("parentID").as_string(), "0");
        EXPECT_STREQ(item.attribute("restricted").as_string(), "1");
        EXPECT_STREQ(item.child_value("dc:title"), row.title);
        EXPECT_STREQ(item.child_value("upnp:class"), row.itemClass);
        pugi::xml_node res = item.child("res");
        EXPECT_STREQ(res.text().as_string(), row.url);
        EXPECT_EQ(std::string(res.attribute("protocolInfo").as_string()), row.label.ProtocolInfo());
        // pugixml gives an empty string for a missing attribute, so the empty expected duration
        // also holds when the res has no such attribute.
        EXPECT_STREQ(res.attribute("duration").as_string(), row.duration);
    }
}

} // namespace
