/*
 * Tests the HTTP request layer: header composition, date formatting, request and byte-range
 * parsing, range clamping and data-folder name filtering. It then drives the full HandleRequest
 * path on a connection record that has no socket, and finishes with shared-file naming in the
 * server and chunked reading in the file source. Pure helpers are checked with tables of rows,
 * each compared byte for byte against an expected string or value. The fixture builds a temporary
 * folder and points a connection at a server and a fake live source whose stats record opens,
 * closes, agent, profile and packet form. Several tests call Reset before reuse so each row starts
 * from a cleared record, and some read the global configuration, so their expectations follow its
 * profiles and capture rectangle.
 */
#include "http/HandleRequest.h"
#include "http/CHTTPFileSource.h"
#include "http/CHTTPServer.h"
#include "http/HttpTestKit.h"
#include "http/TestSettings.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <numeric>
#include <set>
#include <system_error>
#include <unistd.h>

namespace {

// Fixed date handed to the header composers so expected headers can be compared byte for byte
// without depending on the clock.
const std::string kDate = "Sun, 13 Dec 2026 18:00:00 GMT";

// Checks three live header shapes: a plain fixed length, a 206 carrying both Content-Range and
// Content-Length, and a chunked answer. The ranged case pins the field order: Content-Range comes
// before Content-Length, followed by the two DLNA fields. In the chunked case the connection field
// is left unset, yet the expected header reads Connection: close and carries no Content-Length.
TEST(HandleRequest, LiveHeaderIsByteExact) {
    LiveAnswer fixed;
    fixed.connection = "Keep-Alive";
    fixed.contentType = "video/mpeg";
    // The length is past 32 bits, so the composer must print 64-bit values in full.
    fixed.contentLength = 40000000000;
    EXPECT_EQ(ComposeLiveHeader(kDate, fixed),
              "HTTP/1.1 200 OK\r\nDate: Sun, 13 Dec 2026 18:00:00 GMT\r\nServer: Orvella Http "
              "server 1.0\r\n"
              "Connection: Keep-Alive\r\nContent-Type: video/mpeg\r\nContent-Length: "
              "40000000000\r\n\r\n");
    LiveAnswer ranged = fixed;
    ranged.status = kStatusPartial;
    // The range is inclusive: 39999999999 - 39999750000 + 1 = 250000, which matches the
    // Content-Length set below.
    ranged.rangeFirst = 39999750000;
    ranged.rangeLast = 39999999999;
    ranged.contentLength = 250000;
    ranged.transferMode = "Streaming";
    ranged.contentFeatures = "DLNA.ORG_PN=X";
    EXPECT_EQ(ComposeLiveHeader(kDate, ranged),
              "HTTP/1.1 206 Partial Content\r\nDate: Sun, 13 Dec 2026 18:00:00 GMT\r\nServer: "
              "Orvella Http server 1.0\r\nConnection: Keep-Alive\r\nContent-Type: video/mpeg\r\n"
              "Content-Range: bytes 39999750000-39999999999/40000000000\r\nContent-Length: "
              "250000\r\ntransferMode.dlna.org: Streaming\r\ncontentFeatures.dlna.org: "
              "DLNA.ORG_PN=X\r\n\r\n");
    LiveAnswer chunked;
    chunked.contentType = "video/mpeg";
    chunked.chunked = true;
    EXPECT_EQ(ComposeLiveHeader(kDate, chunked),
              "HTTP/1.1 200 OK\r\nDate: Sun, 13 Dec 2026 18:00:00 GMT\r\nServer: Orvella Http "
              "server 1.0\r\nConnection: close\r\nContent-Type: video/mpeg\r\n"
              "Transfer-Encoding: chunked\r\n\r\n");
}

TEST(HandleRequest, FileHeadersAreByteExact) {
    EXPECT_EQ(ComposeFileHeader(kStatusOk, kDate, "close", "video/mp4", 123456),
              "HTTP/1.1 200 OK\r\nDate: Sun, 13 Dec 2026 18:00:00 GMT\r\nServer: Orvella Http "
              "server 1.0\r\n"
              "Connection: close\r\nContent-Type: video/mp4\r\nContent-Length: 123456\r\n\r\n");
    EXPECT_EQ(ComposeRangedHeader(kDate, "close", 1000, 1999, "video/avi"),
              "HTTP/1.1 206 Partial Content\r\nDate: Sun, 13 Dec 2026 18:00:00 GMT\r\n"
              "Server: Orvella Http server 1.0\r\nConnection: close\r\nContent-Range: bytes "
              "1000-1999/*\r\n"
              "Content-Type: video/avi\r\n\r\n");
}

// Zero maps to the epoch, which checks the weekday name, the zero-padded day and clock fields, and
// the GMT suffix in UTC.
TEST(HandleRequest, DateIsRfc1123InUtc) {
    EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(HttpDate(1797184800), "Sun, 13 Dec 2026 18:00:00 GMT");
}

// One request per row with the fields ParseRequest should extract; an empty agent means no
// User-Agent header was matched.
struct ParseRow {
    const char* request;
    const char* method;
    const char* target;
    bool keepAlive;
    const char* agent;
};

// The rows fix several parsing rules. The target comes from the request line only, never from a
// header value that looks like one. A bare "/" and a POST both yield an empty target. Header names
// match in any letter case but only as whole names, so X-User-Agent is not User-Agent. Keep-alive
// is set by "keep-alive", "Keep-Alive" and "Keep-alive" but not by "KEEP-ALIVE".
TEST(HandleRequest, ParsesTheRequestLineAndHeaderNamesInAnyCase) {
    const ParseRow rows[] = {
        {"GET /123.ov HTTP/1.1\r\nUser-Agent: TV 1.0\r\n\r\n", "GET", "/123.ov", false, "TV 1.0"},
        {"HEAD /my clip.mp4 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "HEAD", "/my clip.mp4",
         true, ""},
        // The target comes from the request line alone, with or without a "." in it.
        {"GET /Display HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET", "/Display", false, ""},
        {"GET /Display HTTP/1.1\r\nX-Note: GET /other.ts HTTP/1.1\r\n\r\n", "GET", "/Display",
         false, ""},
        {"GET / HTTP/1.0\r\n\r\n", "GET", "", false, ""},
        // Header names in any letter case; values as sent.
        {"GET /a.ts HTTP/1.1\r\nuser-agent: Lower TV\r\nCONNECTION: keep-alive\r\n\r\n", "GET",
         "/a.ts", true, "Lower TV"},
        {"GET /a.ts HTTP/1.1\r\nUSER-AGENT:NoBlank\r\n\r\n", "GET", "/a.ts", false, "NoBlank"},
        // A header named like another's tail is not that header.
        {"GET /a.ts HTTP/1.1\r\nX-User-Agent: Fake\r\n\r\n", "GET", "/a.ts", false, ""},
        {"GET /a.ts HTTP/1.1\r\nConnection: KEEP-ALIVE\r\n\r\n", "GET", "/a.ts", false, ""},
        {"GET /a.ts HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/a.ts", true, ""},
        {"POST /a.ts HTTP/1.1\r\nConnection: Keep-alive\r\n\r\n", "POST", "", true, ""},
    };
    for (const ParseRow& row : rows) {
        ParsedRequest p;
        // ASSERT stops at the first row that fails to parse, so the field checks below never read
        // a half-filled record; the streamed request names the failing row.
        ASSERT_TRUE(ParseRequest(row.request, p)) << row.request;
        EXPECT_EQ(p.method, row.method) << row.request;
        EXPECT_EQ(p.target, row.target) << row.request;
        EXPECT_EQ(p.keepAlive, row.keepAlive) << row.request;
        EXPECT_EQ(p.agent, row.agent) << row.request;
    }
    ParsedRequest p;
    // A first line without method, target and version is rejected.
    EXPECT_FALSE(ParseRequest("GARBAGE\r\n\r\n", p));
    // All the Range and DLNA header names here are in lower or mixed case, showing they are found
    // case-insensitively; the HTTP/1.0 version is what sets http10.
    ASSERT_TRUE(
        ParseRequest("GET /x HTTP/1.0\r\nrange: bytes=5-\r\ntimeseekrange.DLNA.org: npt=1-\r\n"
                     "GETCONTENTFEATURES.DLNA.ORG: 1\r\ntransfermode.dlna.org: "
                     "Interactive\r\n\r\n",
                     p));
    EXPECT_TRUE(p.http10);
    EXPECT_TRUE(p.hasRange);
    EXPECT_EQ(p.rangeText, "bytes=5-");
    EXPECT_TRUE(p.hasTimeSeek);
    EXPECT_TRUE(p.wantsFeatures);
    EXPECT_EQ(p.transferMode, "Interactive");
}

// Only a single "bytes=first-last" or "bytes=first-" form is accepted. Numbers must fit int64_t on
// either side of the dash: INT64_MAX itself passes and one more fails. Suffix ranges, lists, a
// blank after "=", an empty spec, other units and a last value below first are all rejected.
TEST(HandleRequest, SingleByteRangeIsReadWithoutOverflow) {
    struct Row {
        const char* text;
        bool ok;
        int64_t first;
        int64_t last;
        bool hasLast;
    };
    const Row rows[] = {
        {"bytes=0-1", true, 0, 1, true},
        {"bytes=39999750000-", true, 39999750000, 0, false},
        {"bytes=9223372036854775807-", true, INT64_MAX, 0, false},
        {"bytes=9223372036854775808-", false, 0, 0, false}, // one past 2^63 - 1
        {"bytes=99999999999999999999999-", false, 0, 0, false},
        {"bytes=0-9223372036854775808", false, 0, 0, false},
        {"bytes=5-4", false, 0, 0, false},
        {"bytes=-500", false, 0, 0, false},
        {"bytes=0-1,5-9", false, 0, 0, false},
        {"bytes= 1-2", false, 0, 0, false},
        {"bytes=", false, 0, 0, false},
        {"items=0-1", false, 0, 0, false},
    };
    for (const Row& row : rows) {
        int64_t first = 0;
        int64_t last = 0;
        bool hasLast = false;
        // Outputs are compared only when the row expects success, and last only when hasLast
        // reports that a last value was given.
        EXPECT_EQ(ParseSingleByteRange(row.text, first, last, hasLast), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(first, row.first) << row.text;
            EXPECT_EQ(hasLast, row.hasLast) << row.text;
            if (row.hasLast) {
                EXPECT_EQ(last, row.last) << row.text;
            }
        }
    }
}

// Expected file window for a Range header against a file of the given size. partial is expected
// true whenever a Range line was sent for a non-empty file.
struct RangeRow {
    const char* range; // "" for none
    uint32_t size;
    uint32_t start;
    uint32_t length;
    bool partial;
};

// ResolveRange clamps rather than rejects. A start past the end becomes the last byte alone (6000
// of 5000 gives start 4999, length 1). An end past the file is cut at size - 1 (4000-5999 of 5000
// gives 1000 bytes). A reversed pair runs to the end, and a last value of 0 counts as absent. A
// bare number with no dash is a length from zero, capped at the size (700 of 500 gives 500), and a
// bare 0 gives the whole file.
TEST(HandleRequest, RangeRuleStaysInsideTheFile) {
    const RangeRow rows[] = {
        {"", 5000, 0, 5000, false},
        {"bytes=1000-", 5000, 1000, 4000, true},
        {"bytes=1000-1999", 5000, 1000, 1000, true},
        {"bytes=500", 5000, 0, 500, true},
        {"bytes=0-0", 5000, 0, 5000, true},   // a last value of 0 counts as missing
        {"bytes=6000-", 5000, 4999, 1, true}, // start past the end: the last byte alone
        {"bytes=5000-5100", 5000, 4999, 1, true},
        {"bytes=4000-5999", 5000, 4000, 1000, true}, // never announces bytes past the end
        {"bytes=700", 500, 0, 500, true},
        {"bytes=2000-1000", 5000, 2000, 3000, true}, // reversed: to the end
        {"bytes=0", 5000, 0, 5000, true},
        {"bytes=0-", 0, 0, 0, false}, // an empty file goes out whole
    };
    for (const RangeRow& row : rows) {
        ParsedRequest p;
        // The Range line is added only when the row names one. The parse result is ignored, since
        // ResolveRange has to cope with whatever flags the parse leaves.
        ParseRequest(std::string("GET /f.mp4 HTTP/1.1\r\n") + (*row.range ? "Range: " : "") +
                         row.range + "\r\n\r\n",
                     p);
        const FileRange r = ResolveRange(row.size, p);
        EXPECT_EQ(r.start, row.start) << row.range << " of " << row.size;
        EXPECT_EQ(r.length, row.length) << row.range << " of " << row.size;
        EXPECT_EQ(r.partial, row.partial) << row.range << " of " << row.size;
    }
}

// ApplyRangeRule edits int32 start and length in place, reading length on entry as the file size,
// so length is reset before each call. start is not reset between calls, yet the bare-number case
// sets it back to 0.
TEST(HandleRequest, RawRangeRuleAsWritten) {
    int32_t start = 0;
    int32_t length = 5000;
    ApplyRangeRule("bytes=1000-1999", start, length);
    EXPECT_EQ(start, 1000);
    EXPECT_EQ(length, 1000);
    length = 5000;
    ApplyRangeRule("bytes=1000-", start, length);
    EXPECT_EQ(length, 4000);
    length = 5000;
    ApplyRangeRule("bytes=500", start, length);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(length, 500);
}

// A plain name is not empty, ".", or "..", has no "/" or "\\" separator, and carries no CR or LF;
// spaces are allowed.
TEST(HandleRequest, OnlyPlainNamesComeFromTheDataFolder) {
    const std::pair<const char*, bool> rows[] = {
        {"Desktop.jpg", true}, {"a b.mp4", true},    {"", false},
        {".", false},          {"..", false},        {"../etc/passwd", false},
        {"a/b.jpg", false},    {"..\\x.jpg", false}, {"x\r\nHost:", false},
    };
    for (const auto& [name, plain] : rows) {
        EXPECT_EQ(IsPlainFileName(name), plain) << name;
    }
}

// A servable name must be plain, must not start with ".", and must have an extension found in the
// type table in any case, so "MP4" matches "mp4". Names with no extension or with one outside the
// table are refused, as is a name with a trailing separator.
TEST(HandleRequest, OnlyMediaAndTheThumbnailComeFromTheDataFolder) {
    // "ovx" is listed on purpose: the settings file stays private whatever the table says.
    const std::map<std::string, std::string> types = {
        {"mp4", "video/mp4"}, {"jpg", "image/jpeg"}, {"ovx", "text/xml"}};
    const std::pair<const char*, bool> rows[] = {
        {"Desktop.jpg", true},
        {"clip.mp4", true},
        {"clip.MP4", true},
        {"photo.jpg", true},
        {"OVConfig.ovx", false},
        {".OVConfig.a1B2c3", false},
        {".hidden.mp4", false},
        {"notes.txt", false},
        {"README", false},
        {"../clip.mp4", false},
        {"", false},
        {"Desktop.jpg/", false},
    };
    for (const auto& [name, servable] : rows) {
        EXPECT_EQ(IsServableDataFile(name, types), servable) << name;
    }
}

// HandleRequest on a connection record without a socket.
class HandleRequestRecord : public ::testing::Test {
protected:
    // mkdtemp rewrites the template in place into a unique folder name, and root_ copies it before
    // tmpl goes out of scope. baseFolder ends in "/" so file names append directly. The
    // live-source factory gives every pipeline the shared stats, so counts accumulate across Reset
    // calls within a test.
    void SetUp() override {
        char tmpl[] = "/tmp/ovreq.XXXXXX";
        root_ = mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/app");
        connection.baseFolder = root_ + "/app/";
        connection.sharedFiles = &server;
        connection.makeLiveSource = [this] { return std::make_unique<FakeLiveSource>(stats); };
    }
    // Reset comes first so the record lets go of any open source before its files are removed.
    void TearDown() override {
        connection.Reset();
        std::filesystem::remove_all(root_);
    }
    // Paths are relative to root_, not to the app folder: "app/..." places a file where the
    // connection serves from, while a bare name lands one level above it.
    void Write(const std::string& path, const std::string& text) {
        std::ofstream(root_ + "/" + path) << text;
    }

    std::string root_;
    CHTTPServer server;
    FakeLiveStats stats;
    LiveStreamSlots slots; // outlives the connection records that point at it
    CHTTPConnection connection;
    // Out-parameter that HandleRequest sets to 1 when the answer keeps the connection open; rows
    // that depend on it zero it first.
    int keepAlive = 0;
};

// A HEAD of the live URL builds only the header: no source, no opened pipeline, and isLive stays
// false.
TEST_F(HandleRequestRecord, HeadOfTheLiveStreamStartsNothing) {
    ASSERT_TRUE(HandleRequest(connection, "HEAD /Display HTTP/1.1\r\nHost: x\r\n\r\n", keepAlive));
    EXPECT_EQ(connection.source, nullptr);
    EXPECT_TRUE(connection.isHead);
    EXPECT_FALSE(connection.isLive);
    EXPECT_EQ(stats.opened, 0);
    // The same answer as a GET, without a length: live content has none to give.
    EXPECT_EQ(connection.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(connection.header.find("Content-Length"), std::string::npos);
    EXPECT_NE(connection.header.find("Content-Type: video/mpeg\r\n"), std::string::npos);
}

// A keep-alive GET opens exactly one pipeline and passes the agent string through; "Some TV"
// resolves to the Default profile.
TEST_F(HandleRequestRecord, LiveGetOpensWithTheUserAgent) {
    ASSERT_TRUE(HandleRequest(
        connection,
        "GET /Display HTTP/1.1\r\nUser-Agent: Some TV\r\nConnection: keep-alive\r\n\r\n",
        keepAlive));
    EXPECT_TRUE(connection.isLive);
    EXPECT_EQ(keepAlive, 1);
    EXPECT_EQ(stats.opened, 1);
    EXPECT_EQ(stats.lastAgent, "Some TV");
    EXPECT_EQ(connection.profileName, "Default");
    EXPECT_EQ(connection.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(connection.header.find("Connection: Keep-Alive\r\n"), std::string::npos);
}

// A renderer Orvella pushed to was told a URL and label from the profile its description
// chose; its GET gets that profile's answer and pipeline, whatever its User-Agent says.
// Other peers with the same agent, and the renderer once forgotten, go by the agent again.
TEST_F(HandleRequestRecord, APushedRenderersGetKeepsTheProfileOfThePush) {
    // The peer-to-profile memory lives in the global config, so the last row's forget also clears
    // it for later tests, as the final check confirms.
    CConfig& config = *GetConfig();
    config.RememberPushedProfile("198.18.0.7", "DlnaAlways");
    struct Row {
        const char* peer;
        bool forget;
        const char* profile;
        uint32_t form;
        const char* type;
    };
    // Rows run in order. The pushed peer gets the remembered profile's 192-byte form and MIME
    // type, a different peer falls back to its agent, and then the same peer falls back too once
    // forgotten.
    const Row rows[] = {
        {"198.18.0.7", false, "DlnaAlways", 192, "video/vnd.dlna.mpeg-tts"},
        {"198.18.0.8", false, "Default", 188, "video/mpeg"},
        {"198.18.0.7", true, "Default", 188, "video/mpeg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.peer);
        if (row.forget) {
            config.ForgetPushedProfile(row.peer);
        }
        // Each row starts from a cleared record with only the peer set.
        connection.Reset();
        connection.peer = row.peer;
        ASSERT_TRUE(HandleRequest(
            connection, "GET /Display HTTP/1.1\r\nUser-Agent: Some TV\r\n\r\n", keepAlive));
        EXPECT_EQ(connection.profileName, row.profile);
        EXPECT_EQ(stats.lastProfile, row.profile);
        EXPECT_EQ(stats.lastForm, row.form);
        EXPECT_NE(connection.header.find(std::string("Content-Type: ") + row.type + "\r\n"),
                  std::string::npos)
            << connection.header;
    }
    EXPECT_EQ(config.PushedProfile("198.18.0.7"), "");
}

// Each row fixes the agent, method, version and extra headers. It then checks the status line, the
// length, range, encoding and connection fields, and the record's chunked, closeAfter, bodyLimit
// and isLive flags. In the Fixed rows, 0-99999999999 is clamped to 0-39999999999 with a bodyLimit
// of 40000000000, while a start at or past the total gets a plain 200 with the full length.
TEST_F(HandleRequestRecord, LiveLengthFormFollowsTheProfileAndTheRequest) {
    struct Row {
        const char* agent;
        const char* method;
        const char* version;
        const char* extra; // more header lines
        const char* status;
        const char* length; // Content-Length, "" for none
        const char* range;  // Content-Range, "" for none
        bool chunked;       // Transfer-Encoding: chunked
        bool closes;        // the answer ends the connection
        int64_t bodyLimit;  // bytes the body may carry; -1: no bound
    };
    // Auto (the default): chunked on HTTP/1.1, ended by closing on HTTP/1.0. None: closed.
    // Fixed: the old length, and a byte range inside it gets exactly its bytes (206);
    // every other range or time seek gets the stream from the live edge.
    const Row rows[] = {
        {"Some TV", "GET", "1.1", "", "200 OK", "", "", true, false, -1},
        {"Some TV", "GET", "1.0", "", "200 OK", "", "", false, true, -1},
        {"AutoLengthAgent", "HEAD", "1.1", "", "200 OK", "", "", true, false, -1},
        {"AutoLengthAgent", "GET", "1.1", "Range: bytes=0-1\r\n", "200 OK", "", "", true, false,
         -1},
        {"GStreamer souphttpsrc 1.22.0 libsoup/3.2.2", "GET", "1.1", "", "200 OK", "", "", false,
         true, -1},
        {"NoLengthAgent", "HEAD", "1.1", "", "200 OK", "", "", false, true, -1},
        {"FixedLengthAgent", "GET", "1.1", "", "200 OK", "40000000000", "", false, false, -1},
        {"FixedLengthAgent", "HEAD", "1.1", "", "200 OK", "", "", false, false, -1},
        {"FixedLengthAgent", "GET", "1.1", "Range: bytes=39999750000-\r\n", "206 Partial Content",
         "250000", "bytes 39999750000-39999999999/40000000000", false, false, 250000},
        {"FixedLengthAgent", "GET", "1.1", "Range: bytes=0-1\r\n", "206 Partial Content", "2",
         "bytes 0-1/40000000000", false, false, 2},
        {"FixedLengthAgent", "GET", "1.1", "Range: bytes=0-99999999999\r\n", "206 Partial Content",
         "40000000000", "bytes 0-39999999999/40000000000", false, false, 40000000000},
        {"FixedLengthAgent", "GET", "1.1", "Range: bytes=40000000000-\r\n", "200 OK", "40000000000",
         "", false, false, -1},
        {"FixedLengthAgent", "GET", "1.1", "Range: bytes=9223372036854775800-\r\n", "200 OK",
         "40000000000", "", false, false, -1},
        {"FixedLengthAgent", "GET", "1.1", "Range: bytes=92233720368547758070-\r\n", "200 OK",
         "40000000000", "", false, false, -1},
        {"FixedLengthAgent", "GET", "1.1",
         "Range: bytes=0-\r\nTimeSeekRange.dlna.org: npt=10.0-\r\n", "200 OK", "40000000000", "",
         false, false, -1},
        {"FixedLengthAgent", "GET", "1.1", "TimeSeekRange.dlna.org: npt=0-\r\n", "200 OK",
         "40000000000", "", false, false, -1},
        {"FixedLengthAgent", "GET", "1.1", "Range: bytes=-500\r\n", "200 OK", "40000000000", "",
         false, false, -1},
        {"FixedLengthAgent", "GET", "1.1", "Range: bytes=junk\r\n", "200 OK", "40000000000", "",
         false, false, -1},
    };
    for (const Row& row : rows) {
        connection.Reset();
        keepAlive = 0;
        // Every request asks for Keep-Alive, so a close in the answer comes from the length form,
        // not from the client.
        const std::string request = std::string(row.method) + " /Display HTTP/" + row.version +
                                    "\r\nUser-Agent: " + row.agent +
                                    "\r\nConnection: Keep-Alive\r\n" + row.extra + "\r\n";
        ASSERT_TRUE(HandleRequest(connection, request, keepAlive)) << request;
        const std::string& h = connection.header;
        SCOPED_TRACE(request + h);
        EXPECT_EQ(h.rfind(std::string("HTTP/1.1 ") + row.status + "\r\n", 0), 0u);
        EXPECT_EQ(HeaderValue(h, "Content-Length"), row.length);
        EXPECT_EQ(HeaderValue(h, "Content-Range"), row.range);
        EXPECT_EQ(HeaderValue(h, "Transfer-Encoding"), row.chunked ? "chunked" : "");
        EXPECT_EQ(HeaderValue(h, "Connection"), row.closes ? "close" : "Keep-Alive");
        EXPECT_EQ(connection.closeAfter, row.closes);
        const bool get = std::string(row.method) == "GET";
        // The record's chunked flag is expected only for GET, since a HEAD has no body to encode,
        // even though its header still advertises chunked.
        EXPECT_EQ(connection.chunked, row.chunked && get);
        EXPECT_EQ(connection.bodyLimit, row.bodyLimit);
        EXPECT_EQ(connection.isLive, get);
        // No row, however odd its range, may produce a 416.
        EXPECT_EQ(h.find("HTTP/1.1 416"), std::string::npos);
    }
}

// The URL picks the packet form and MIME type: /Display.ts gives the 188-byte form as video/mpeg,
// and /Display-192.ts gives the 192-byte form as video/vnd.dlna.mpeg-tts. contentFeatures appears
// when asked for with value 1 or when the profile sends it unasked, but not for NoDlnaAgent.
// transferMode echoes an Interactive request, otherwise reads Streaming when features are sent,
// and is absent in the remaining rows.
TEST_F(HandleRequestRecord, LiveLabelsAndDlnaHeadersFollowTheUrlTheProfileAndTheRequest) {
    struct Row {
        const char* path;
        const char* agent;
        const char* extra;
        const char* mime;
        const char* pn;           // in contentFeatures.dlna.org; "" for no such header
        const char* transferMode; // "" for no such header
        uint32_t form;            // the packet form the source was opened with
    };
    const Rect r = GetConfig()->GetCaptureRect();
    // The capture counts as HD when either side exceeds 720 by 576, so the expected PN names
    // follow whatever capture rectangle the config holds.
    const bool hd = r.Width() > 720 || r.Height() > 576;
    const std::string iso = hd ? "AVC_TS_MP_HD_AAC_MULT5_ISO" : "AVC_TS_MP_SD_AAC_MULT5_ISO";
    const std::string t = hd ? "AVC_TS_MP_HD_AAC_MULT5_T" : "AVC_TS_MP_SD_AAC_MULT5_T";
    const Row rows[] = {
        {"/Display", "Some TV", "", "video/mpeg", "", "", 188},
        {"/Display.ts", "Some TV", "getcontentFeatures.dlna.org: 1\r\n", "video/mpeg", iso.c_str(),
         "Streaming", 188},
        {"/Display-192.ts", "Some TV", "GetContentFeatures.DLNA.ORG: 1\r\n",
         "video/vnd.dlna.mpeg-tts", t.c_str(), "Streaming", 192},
        {"/Display.ts", "Some TV", "transferMode.dlna.org: Interactive\r\n", "video/mpeg", "",
         "Interactive", 188},
        {"/Display.ts", "Some TV",
         "getcontentFeatures.dlna.org: 1\r\ntransferMode.dlna.org: Bogus\r\n", "video/mpeg",
         iso.c_str(), "Streaming", 188},
        {"/Display.ts", "Some TV", "getcontentFeatures.dlna.org: 0\r\n", "video/mpeg", "", "", 188},
        {"/Display.ts", "NoDlnaAgent", "getcontentFeatures.dlna.org: 1\r\n", "video/mpeg", "", "",
         188},
        // This profile sends the headers unasked and offers the 192-byte form first.
        {"/Display", "DlnaAlwaysAgent", "", "video/vnd.dlna.mpeg-tts", t.c_str(), "Streaming", 192},
        {"/Display.ts", "DlnaAlwaysAgent", "", "video/mpeg", iso.c_str(), "Streaming", 188},
    };
    for (const char* method : {"GET", "HEAD"}) {
        for (const Row& row : rows) {
            connection.Reset();
            // Zeroed so each GET row's check reads the form from its own open, not a leftover; the
            // form is checked only for GET.
            stats.lastForm = 0;
            const std::string request = std::string(method) + " " + row.path +
                                        " HTTP/1.1\r\nUser-Agent: " + row.agent + "\r\n" +
                                        row.extra + "\r\n";
            ASSERT_TRUE(HandleRequest(connection, request, keepAlive)) << request;
            const std::string& h = connection.header;
            SCOPED_TRACE(request + h);
            EXPECT_EQ(HeaderValue(h, "Content-Type"), row.mime);
            const std::string features = HeaderValue(h, "contentFeatures.dlna.org");
            if (*row.pn == '\0') {
                EXPECT_EQ(features, "");
            } else {
                EXPECT_EQ(features, std::string("DLNA.ORG_PN=") + row.pn +
                                        ";DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
                                        "01700000000000000000000000000000");
            }
            EXPECT_EQ(HeaderValue(h, "transferMode.dlna.org"), row.transferMode);
            if (std::string(method) == "GET") {
                EXPECT_EQ(stats.lastForm, row.form);
            }
        }
    }
}

// The root path serves an HTML index instead of the live stream. GET gets a source for the page
// body and HEAD gets none, and Content-Length equals the page size.
TEST_F(HandleRequestRecord, RootIsAPageNamingTheLiveUrls) {
    for (const char* method : {"GET", "HEAD"}) {
        connection.Reset();
        ASSERT_TRUE(
            HandleRequest(connection, std::string(method) + " / HTTP/1.1\r\n\r\n", keepAlive));
        EXPECT_FALSE(connection.isLive);
        EXPECT_EQ(stats.opened, 0);
        EXPECT_EQ(HeaderValue(connection.header, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(HeaderValue(connection.header, "Content-Length"),
                  std::to_string(LiveIndexPage().size()));
        EXPECT_EQ(connection.source == nullptr, std::string(method) == "HEAD");
    }
    EXPECT_NE(LiveIndexPage().find("href=\"/Display.ts\""), std::string::npos);
    EXPECT_NE(LiveIndexPage().find("href=\"/Display-192.ts\""), std::string::npos);
}

// A target that climbs out of the data folder is not served as a file and falls through to the
// live stream. A file inside with an upper-case extension is served as image/jpeg with its 7-byte
// length ("picture").
TEST_F(HandleRequestRecord, DotDotNeverLeavesTheDataFolder) {
    Write("secret.txt", "secret");
    Write("app/Desktop.JPG", "picture");
    ASSERT_TRUE(HandleRequest(connection, "GET /../secret.txt HTTP/1.1\r\n\r\n", keepAlive));
    EXPECT_FALSE(connection.isFile);
    EXPECT_TRUE(connection.isLive);
    connection.Reset();
    ASSERT_TRUE(HandleRequest(connection, "GET /Desktop.JPG HTTP/1.1\r\n\r\n", keepAlive));
    EXPECT_TRUE(connection.isFile);
    EXPECT_NE(connection.header.find("Content-Type: image/jpeg\r\nContent-Length: 7\r\n"),
              std::string::npos);
}

// The shared name is registered for a path that does not exist. HandleRequest then returns false,
// which the test takes to mean no answer is written.
TEST_F(HandleRequestRecord, PublishedFileThatHasGoneClosesWithoutResponse) {
    std::string name;
    ASSERT_TRUE(server.AddSharedFile(root_ + "/gone.mp4", name));
    EXPECT_FALSE(HandleRequest(connection, "GET /" + name + " HTTP/1.1\r\n\r\n", keepAlive));
}

// Each refused name is written with 10 bytes, so a Content-Length of 10 would show it leaked;
// clip.mp4 gets that same length, which shows served files do report it.
TEST_F(HandleRequestRecord, SettingsAndTheirTemporaryFilesAreNeverServed) {
    for (const char* name : {"OVConfig.ovx", ".OVConfig.Xy12Zw", "notes.txt"}) {
        Write(std::string("app/") + name, "<Orvella/>");
        ASSERT_TRUE(
            HandleRequest(connection, std::string("GET /") + name + " HTTP/1.1\r\n\r\n", keepAlive))
            << name;
        EXPECT_FALSE(connection.isFile) << name;
        EXPECT_EQ(connection.header.find("Content-Length: 10\r\n"), std::string::npos) << name;
        connection.Reset();
    }
    Write("app/clip.mp4", "0123456789");
    ASSERT_TRUE(HandleRequest(connection, "GET /clip.mp4 HTTP/1.1\r\n\r\n", keepAlive));
    EXPECT_TRUE(connection.isFile);
    EXPECT_NE(connection.header.find("Content-Type: video/mp4\r\nContent-Length: 10\r\n"),
              std::string::npos);
}

// With these limits the first GET takes the only place. The second peer asks for the other packet
// form, which would need a pipeline of its own, and gets 503 with Retry-After and close, with no
// source and no open. Once Reset frees the place, the same request succeeds and opens a second
// pipeline.
TEST_F(HandleRequestRecord, LiveStreamsPastTheBoundGet503WithoutAPipeline) {
    slots.SetLimits(1, 1);
    connection.liveSlots = &slots;
    connection.peer = "198.18.0.5";
    CHTTPConnection other;
    other.liveSlots = &slots;
    other.peer = "198.18.0.6";
    // Copies the fixture's factory so both records feed the same stats.
    other.makeLiveSource = connection.makeLiveSource;
    const std::string get = "GET /Display HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    // Another stream (the other packet form): a pipeline of its own, past the bound.
    const std::string otherGet = "GET /Display-192.ts HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    ASSERT_TRUE(HandleRequest(connection, get, keepAlive));
    EXPECT_TRUE(connection.isLive);
    int otherKeepAlive = 0;
    ASSERT_TRUE(HandleRequest(other, otherGet, otherKeepAlive));
    EXPECT_EQ(other.header.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
    EXPECT_NE(other.header.find("\r\nRetry-After: 10\r\n"), std::string::npos);
    EXPECT_NE(other.header.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(other.closeAfter);
    EXPECT_FALSE(other.isLive);
    EXPECT_EQ(other.source, nullptr);
    EXPECT_EQ(stats.opened, 1);
    // The place comes back once the first stream's pipeline is gone.
    connection.Reset();
    EXPECT_EQ(slots.InUse(), 0u);
    ASSERT_TRUE(HandleRequest(other, otherGet, otherKeepAlive));
    EXPECT_TRUE(other.isLive);
    EXPECT_EQ(stats.opened, 2);
    other.Reset();
}

// Three ways the open can fail: the fake throws bad_alloc, throws system_error, or returns false.
// Each must yield a 503 without Retry-After, closeAfter set, no source, exactly one close of the
// partly built pipeline, and the slot given back, so failed rows do not leak places into the next.
TEST_F(HandleRequestRecord, LiveStreamThatCannotStartGets503AndGivesItsPlaceBack) {
    slots.SetLimits(4, 4);
    connection.liveSlots = &slots;
    struct Row {
        const char* label;
        std::function<void()> hook;
        bool openResult;
    };
    const Row rows[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, true},
        {"system_error",
         [] {
             throw std::system_error(
                 std::make_error_code(std::errc::resource_unavailable_try_again));
         },
         true},
        {"Open false", nullptr, false},
    };
    for (const Row& row : rows) {
        stats.openHook = row.hook;
        stats.openResult = row.openResult;
        const int closedBefore = stats.closed;
        ASSERT_TRUE(HandleRequest(connection, "GET /Display HTTP/1.1\r\n\r\n", keepAlive))
            << row.label;
        EXPECT_EQ(connection.header.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u)
            << row.label;
        EXPECT_EQ(connection.header.find("Retry-After"), std::string::npos) << row.label;
        EXPECT_TRUE(connection.closeAfter) << row.label;
        EXPECT_FALSE(connection.isLive) << row.label;
        EXPECT_EQ(connection.source, nullptr) << row.label;
        EXPECT_EQ(stats.closed, closedBefore + 1)
            << row.label << ": the half-built pipeline is stopped";
        EXPECT_EQ(slots.InUse(), 0u) << row.label;
    }
}

// An unsupported method such as DELETE gets a 501 and a close, without touching the live source.
TEST_F(HandleRequestRecord, OtherMethodsGet501AndNoPipeline) {
    ASSERT_TRUE(HandleRequest(connection, "DELETE /Display HTTP/1.1\r\n\r\n", keepAlive));
    EXPECT_EQ(connection.header.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u);
    EXPECT_TRUE(connection.closeAfter);
    EXPECT_EQ(connection.source, nullptr);
    EXPECT_EQ(stats.opened, 0);
}

// 200 distinct paths each get a new name ending in ".ov". Adding a path that is already published
// fails and leaves the out-string as it was, and a returned name maps back to a path.
TEST(CHTTPServerNames, SharedNamesAreUniqueAndPathsPublishedOnce) {
    CHTTPServer server;
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        std::string name;
        ASSERT_TRUE(server.AddSharedFile("/tmp/file" + std::to_string(i) + ".mp4", name));
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(name.substr(name.size() - 3), ".ov");
    }
    std::string name = "untouched";
    EXPECT_FALSE(server.AddSharedFile("/tmp/file7.mp4", name));
    EXPECT_EQ(name, "untouched");
    std::string path;
    ASSERT_TRUE(server.FindSharedFile(*names.begin(), path));
}

} // namespace

namespace {

// Reads a temp file two and a half buffers long in three ways. A 100-byte window ends after one
// short buffer. The whole file comes in buffer-size chunks summing to its size. An Open promising
// 100000 bytes more than the file holds runs out and reports EndedEarly.
TEST(CHTTPFileSource, ChunksOfTheBufferSizeAndAShortFileEndsEarly) {
    char tmpl[] = "/tmp/ovfile.XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Two and a half buffers: the buffer follows the screen size, so ask it.
    const uint32_t fileSize = CHTTPFileSource().output.capacity * 5 / 2;
    std::string data(fileSize, 'x');
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);

    CHTTPFileSource range;
    ASSERT_TRUE(range.Open(tmpl, 100, 100));
    SendBuffer b;
    range.GetNextBuffer(b, false);
    EXPECT_EQ(b.length, 100u);
    EXPECT_FALSE(range.HasMore());
    EXPECT_FALSE(range.EndedEarly());

    CHTTPFileSource whole;
    // Offset 0 and the full size: the first chunk fills the whole buffer and the last one holds
    // the remainder.
    ASSERT_TRUE(whole.Open(tmpl, 0, fileSize));
    std::vector<uint32_t> sizes;
    while (whole.HasMore()) {
        whole.GetNextBuffer(b, false);
        sizes.push_back(b.length);
    }
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes.front(), whole.output.capacity);
    // accumulate starts from 0u so the sum is kept as uint32_t, like the sizes it adds.
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), 0u), fileSize);
    EXPECT_FALSE(whole.EndedEarly());

    // The header promised more than the file now holds.
    CHTTPFileSource shrunk;
    ASSERT_TRUE(shrunk.Open(tmpl, 0, fileSize + 100000));
    while (shrunk.HasMore()) {
        shrunk.GetNextBuffer(b, false);
    }
    EXPECT_TRUE(shrunk.EndedEarly());
    // mkstemp rewrote tmpl with the real file name, so this deletes the file written above.
    std::remove(tmpl);
}

} // namespace
