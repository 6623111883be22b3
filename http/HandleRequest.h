#pragma once

#include "http/CHTTPConnection.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

// The request handler: turns one complete request into a response header and a source.
// The helpers below are pure so that tests can call them directly.

constexpr const char* kStatusOk = "200 OK";
constexpr const char* kStatusPartial = "206 Partial Content";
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
constexpr const char* kLiveLength = "40000000000";

struct ParsedRequest {
    std::string method;
    std::string target;     // "" for "/" and for a method other than GET and HEAD
    bool supported = false; // GET or HEAD
    bool keepAlive = false; // one of the three accepted "Connection: keep-alive" spellings
    std::string agent;      // User-Agent, "" when absent
    bool hasRange = false;
    std::string rangeText; // from the first "bytes=" up to the next "\r"
};

// Splits the request text by plain substring searches. False when it holds no " ".
bool ParseRequest(const std::string& text, ParsedRequest& out);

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
std::string ComposeLiveHeader(const char* status, const std::string& date, const char* connection);
// The live response without a length: the body runs until the connection closes.
std::string ComposeEndlessLiveHeader(const char* status, const std::string& date);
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
