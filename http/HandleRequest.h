#pragma once

#include "http/CHTTPConnection.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

// The request handler: turns one complete request into a response header and a source.
// The helpers below are pure so that tests can call them directly.

constexpr const char* kStatusOk = "200 OK";
constexpr const char* kStatusPartial = "206 Partial Content";
constexpr const char* kStatusNotFound = "404 Not Found";
constexpr const char* kStatusNotImplemented = "501 Not Implemented";
constexpr const char* kStatusUnavailable = "503 Service Unavailable";
constexpr const char* kStatusForbidden = "403 Forbidden";
// Seconds a device waiting for the user's answer is asked to wait before asking for a file again.
constexpr int kAccessRetryAfterSeconds = 30;
// Seconds a renderer is asked to wait when every live-stream place is taken.
constexpr int kLiveRetryAfterSeconds = 10;
// The device's thumbnail, served from the application data folder.
constexpr const char* kThumbnailFileName = "Desktop.jpg";
constexpr const char* kServerName = "Orvella Http server 1.0";
constexpr const char* kLiveMime = "video/vnd.dlna.mpeg-tts";
// The length a fixed-length live answer announces; the stream never reaches it.
constexpr int64_t kLiveLengthBytes = 40000000000;
constexpr const char* kLiveLength = "40000000000";

struct ParsedRequest {
    std::string method;
    std::string target;     // "" for "/" and for a method other than GET and HEAD
    bool supported = false; // GET or HEAD
    bool http10 = false;    // the request line says HTTP/1.0: no chunked answer
    bool keepAlive = false; // one of the three accepted "Connection: keep-alive" spellings
    std::string agent;      // User-Agent, "" when absent
    bool hasRange = false;
    std::string rangeText;      // the Range value from "bytes=" on
    bool hasTimeSeek = false;   // TimeSeekRange.dlna.org was sent
    bool wantsFeatures = false; // getcontentFeatures.dlna.org: 1
    std::string transferMode;   // transferMode.dlna.org as sent, "" when absent
};

// Splits the request: method and target from the request line alone, header fields by
// name in any letter case. False when the request line holds no " ".
bool ParseRequest(const std::string& text, ParsedRequest& out);
// The value of header field `name` (any letter case) in `text`, blanks trimmed; nullopt when
// the request has none.
std::optional<std::string> RequestHeader(const std::string& text, const std::string& name);

// One byte range "bytes=FIRST-[LAST]" read strictly: digits only, no overflow (values up
// to 2^63 - 1), a single range. False for anything else.
bool ParseSingleByteRange(const std::string& rangeText, int64_t& first, int64_t& last,
                          bool& hasLast);

// The range rule over text starting with "bytes=": sets `start` and `length`; `length`
// comes in holding the file size. Values read as atol does.
void ApplyRangeRule(const std::string& rangeText, int32_t& start, int32_t& length);

// The part of a file a response sends.
struct FileRange {
    uint32_t start = 0;
    uint32_t length = 0;
    bool partial = false; // answer 206 with a content range
};
// The range rule made safe: never before the file, never past its end, never announcing
// bytes that do not exist. An empty file is sent whole (no range).
FileRange ResolveRange(uint32_t size, const ParsedRequest& request);

// "%a, %d %b %Y %H:%M:%S GMT" of `when` in UTC.
std::string HttpDate(std::time_t when);

std::string ComposeRangedHeader(const std::string& date, const char* connection, uint32_t first,
                                uint32_t last, const std::string& contentType);
std::string ComposeFileHeader(const char* status, const std::string& date, const char* connection,
                              const std::string& contentType, uint32_t size);
// How a live answer is framed and labelled.
struct LiveAnswer {
    const char* status = kStatusOk;
    const char* connection = "close"; // "Keep-Alive" or "close"
    std::string contentType;
    int64_t contentLength = -1; // -1: none
    int64_t rangeFirst = -1;    // >= 0: a Content-Range of the fixed length
    int64_t rangeLast = -1;
    bool chunked = false;
    std::string transferMode;    // "" leaves the DLNA headers out
    std::string contentFeatures; // "" leaves contentFeatures.dlna.org out
};
std::string ComposeLiveHeader(const std::string& date, const LiveAnswer& answer);
// The small page "/" serves: the live URLs, so that a client that lists a folder finds them
// without opening an endless body.
std::string LiveIndexPage();
// The answer to a method we do not implement: no body, and the connection closes.
std::string ComposeNotImplementedHeader(const std::string& date);

// The answer when a live stream cannot start (no free place, or the pipeline could not be
// built): no body, and the connection closes. `retryAfterSeconds` 0 leaves Retry-After out.
std::string ComposeUnavailableHeader(const std::string& date, int retryAfterSeconds);

// The answer to a device that may not watch: no body, and the connection closes.
std::string ComposeForbiddenHeader(const std::string& date);

// One plain file name: no folder part, not "." or "..".
bool IsPlainFileName(const std::string& name);
// A name that may be served from the application data folder, which also holds the user's
// settings: the thumbnail, or a plain name with an extension in `knownTypes` (the
// extension-to-MIME table, looked up in lower case). Never a dot-file (a save's temporary
// file is one) and never the settings file.
bool IsServableDataFile(const std::string& name,
                        const std::map<std::string, std::string>& knownTypes);

// Handles one complete request of `connection`. True: `header` is ready and a source is
// attached (none for HEAD, 501 and 503). False: close the connection without a response.
// A live stream that cannot start (no free place, a pipeline that fails or throws) is
// answered 503 and closes only this connection.
// `keepAlive` is only ever set to 1 here, never cleared.
bool HandleRequest(CHTTPConnection& connection, std::string request, int& keepAlive);
