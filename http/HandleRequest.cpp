#include "http/HandleRequest.h"

#include "config/CConfig.h"
#include "http/CHTTPFileSource.h"
#include "platform/DebugOutput.h"
#include "platform/net/Socket.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace {

// atol as the range rule reads it: leading blanks and a sign, then digits; anything else is 0.
// Clamped to 32 bits because the rule's values are signed 32-bit.
int64_t ReadNumber(const std::string& text) {
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return std::clamp<long long>(v, INT32_MIN, INT32_MAX);
}

std::string LowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Format(const char* format, auto... args) {
    char buffer[2048];
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    return std::string(buffer,
                       static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buffer) - 1)));
}

} // namespace

bool ParseRequest(const std::string& text, ParsedRequest& out) {
    out = ParsedRequest{};
    const size_t space = text.find(' ');
    if (space == std::string::npos) {
        return false;
    }
    out.method = text.substr(0, space);
    out.supported = out.method == "GET" || out.method == "HEAD";
    if (out.supported) {
        // The target ends at the first blank after its first "."; a target without "."
        // runs on into the header lines and so names no file.
        const size_t dot = text.find('.', space + 1);
        const size_t end = dot == std::string::npos ? std::string::npos : text.find(' ', dot);
        out.target =
            text.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
        if (out.target == "/") {
            out.target.clear();
        }
    }
    out.keepAlive = text.find("Connection: Keep-Alive") != std::string::npos ||
                    text.find("Connection: Keep-alive") != std::string::npos ||
                    text.find("Connection: keep-alive") != std::string::npos;
    const size_t ua = text.find("\nUser-Agent: ");
    if (ua != std::string::npos) {
        const size_t from = ua + 13;
        const size_t cr = text.find('\r', from);
        out.agent = text.substr(from, cr == std::string::npos ? std::string::npos : cr - from);
    }
    const size_t bytes = text.find("bytes=");
    if (bytes != std::string::npos) {
        out.hasRange = true;
        const size_t cr = text.find('\r', bytes);
        out.rangeText =
            text.substr(bytes, cr == std::string::npos ? std::string::npos : cr - bytes);
    }
    return true;
}

void ApplyRangeRule(const std::string& rangeText, int32_t& start, int32_t& length) {
    const size_t dash = rangeText.find('-', 6);
    if (dash == std::string::npos) {
        length = static_cast<int32_t>(ReadNumber(rangeText.substr(6)));
        start = 0;
        return;
    }
    const int64_t first = ReadNumber(rangeText.substr(6, dash - 6));
    const int64_t last = ReadNumber(rangeText.substr(dash + 1));
    length = static_cast<int32_t>(last != 0 ? last - first + 1 : length - first);
    start = static_cast<int32_t>(first);
}

FileRange ResolveRange(uint32_t size, const ParsedRequest& request) {
    if (!request.hasRange || size == 0) {
        // An empty file has no byte to point a range at: it goes out whole (200, length 0).
        return {0, size, false};
    }
    // The same rule as ApplyRangeRule, in 64 bits so that no step wraps.
    const std::string& text = request.rangeText;
    const size_t dash = text.find('-', 6);
    int64_t start = 0;
    int64_t length = 0;
    if (dash == std::string::npos) {
        length = ReadNumber(text.substr(6));
    } else {
        const int64_t first = ReadNumber(text.substr(6, dash - 6));
        const int64_t last = ReadNumber(text.substr(dash + 1));
        length = last != 0 ? last - first + 1 : static_cast<int64_t>(size) - first;
        start = first;
    }
    if (start < 0 || start >= static_cast<int64_t>(size)) {
        // A start before or past the file: the last byte alone.
        start = size - 1;
        length = 1;
    }
    if (length <= 0 || start + length > static_cast<int64_t>(size)) {
        // An empty or reversed range runs to the end; none runs past it.
        length = size - start;
    }
    return {static_cast<uint32_t>(start), static_cast<uint32_t>(length), true};
}

std::string HttpDate(std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[129];
    const size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text, n);
}

std::string ComposeRangedHeader(const std::string& date, const char* connection, uint32_t first,
                                uint32_t last, const std::string& contentType) {
    char range[64];
    std::snprintf(range, sizeof range, "bytes %u-%u/*", first, last);
    return Format("HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nConnection: %s\r\nContent-Range: %s\r\n"
                  "Content-Type: %s\r\n\r\n",
                  kStatusPartial, date.c_str(), kServerName, connection, range,
                  contentType.c_str());
}

std::string ComposeFileHeader(const char* status, const std::string& date, const char* connection,
                              const std::string& contentType, uint32_t size) {
    return Format("HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nConnection: %s\r\nContent-Type: %s\r\n"
                  "Content-Length: %lu\r\n\r\n",
                  status, date.c_str(), kServerName, connection, contentType.c_str(),
                  static_cast<unsigned long>(size));
}

std::string ComposeLiveHeader(const char* status, const std::string& date, const char* connection) {
    return Format("HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nConnection: %s\r\nContent-Type: %s\r\n"
                  "Content-Length: %s\r\n\r\n",
                  status, date.c_str(), kServerName, connection, kLiveMime, kLiveLength);
}

std::string ComposeUnavailableHeader(const std::string& date, int retryAfterSeconds) {
    const std::string retry =
        retryAfterSeconds > 0 ? Format("Retry-After: %d\r\n", retryAfterSeconds) : std::string();
    return Format("HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nConnection: close\r\n%s"
                  "Content-Length: 0\r\n\r\n",
                  kStatusUnavailable, date.c_str(), kServerName, retry.c_str());
}

std::string ComposeEndlessLiveHeader(const char* status, const std::string& date) {
    return Format("HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nConnection: close\r\n"
                  "Content-Type: %s\r\n\r\n",
                  status, date.c_str(), kServerName, kLiveMime);
}

std::string ComposeNotImplementedHeader(const std::string& date) {
    return Format(
        "HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
        kStatusNotImplemented, date.c_str(), kServerName);
}

std::string ComposeForbiddenHeader(const std::string& date) {
    return Format(
        "HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
        kStatusForbidden, date.c_str(), kServerName);
}

bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

bool IsServableDataFile(const std::string& name,
                        const std::map<std::string, std::string>& knownTypes) {
    if (!IsPlainFileName(name) || name[0] == '.' || name == CConfig::kFileName) {
        return false;
    }
    if (name == kThumbnailFileName) {
        return true;
    }
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && knownTypes.count(LowerCase(name.substr(dot + 1))) != 0;
}

namespace {

// What the file and live paths share of one parsed request.
struct Response {
    const ParsedRequest& request;
    std::string date;
    const char* token; // "Keep-Alive" or "close"
};

// The file a target names: a published one, else one the data folder may serve. `published`
// tells a published name whose file has gone from a target that names no file at all.
std::string FilePathFor(const CHTTPConnection& connection, const std::string& name, CConfig& config,
                        bool& published) {
    std::string path;
    published =
        connection.sharedFiles != nullptr && connection.sharedFiles->FindSharedFile(name, path);
    if (!published && IsServableDataFile(name, config.ExtMimes())) {
        path = connection.baseFolder + name;
    }
    return path;
}

// The size of the regular file at `path`; nullopt when there is none to read.
std::optional<off_t> RegularFileSize(const std::string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file.Valid() || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return st.st_size;
}

bool RespondWithFile(CHTTPConnection& connection, const Response& response, const std::string& path,
                     off_t fileSize, CConfig& config) {
    connection.isFile = true;
    if (fileSize > static_cast<off_t>(UINT32_MAX)) {
        DebugOutput("File too large to serve\n");
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(fileSize);
    const FileRange range = ResolveRange(size, response.request);
    std::string contentType = kLiveMime;
    const size_t dot = response.request.target.rfind('.');
    if (dot != std::string::npos) {
        contentType = config.GetExtMime(LowerCase(response.request.target.substr(dot + 1)).c_str());
    }
    connection.header =
        range.partial
            ? ComposeRangedHeader(response.date, response.token, range.start,
                                  range.start + range.length - 1, contentType)
            : ComposeFileHeader(kStatusOk, response.date, response.token, contentType, size);
    if (connection.isHead) {
        return true;
    }
    connection.source = std::make_unique<CHTTPFileSource>();
    const bool opened = connection.source->Open(path.c_str(), range.start, range.length);
    connection.profileName = config.GetProfileName(response.request.agent.c_str());
    return opened;
}

// Answers 503 and ends the connection after it; whatever was built is let go first.
bool RespondUnavailable(CHTTPConnection& connection, const Response& response, int retryAfter) {
    try {
        connection.Reset();
    } catch (...) {
        DebugOutput("Live stream cleanup failed\n");
    }
    connection.isLive = false;
    connection.header = ComposeUnavailableHeader(response.date, retryAfter);
    connection.closeAfter = true;
    return true;
}

bool RespondWithLive(CHTTPConnection& connection, const Response& response, CConfig& config,
                     const std::shared_ptr<AccessTicket>& withheldUntil) {
    connection.isFile = false;
    const char* agent = response.request.agent.c_str();
    connection.profileName = config.GetProfileName(agent);
    // What a user needs to write a profile for their renderer.
    DebugOutputF("Live stream for User-Agent \"%s\": profile \"%s\"\n", agent,
                 connection.profileName.c_str());
    if (config.GetLiveLength(connection.profileName) == kLiveLengthNone) {
        // The body has no length to announce: closing the connection is what ends it.
        connection.header = ComposeEndlessLiveHeader(kStatusOk, response.date);
        connection.closeAfter = true;
    } else {
        connection.header = ComposeLiveHeader(kStatusOk, response.date, response.token);
    }
    if (connection.isHead) {
        return true;
    }
    if (!connection.makeLiveSource) {
        return false;
    }
    if (connection.liveSlots != nullptr) {
        connection.liveSlot = connection.liveSlots->TryAcquire(connection.peer);
        if (!connection.liveSlot) {
            DebugOutput("Live stream refused: every place is taken\n");
            return RespondUnavailable(connection, response, kLiveRetryAfterSeconds);
        }
    }
    try {
        connection.source = connection.makeLiveSource();
        if (connection.source && withheldUntil) {
            connection.source->Withhold(withheldUntil);
        }
        if (connection.source && connection.source->Open(agent, 0, 0)) {
            connection.isLive = true;
            return true;
        }
        DebugOutput("Live stream cannot start\n");
    } catch (const std::exception& e) {
        // A thread that cannot start or a buffer that cannot be had: this stream only.
        DebugOutputF("Live stream cannot start: %s\n", e.what());
    }
    return RespondUnavailable(connection, response, 0);
}

} // namespace

bool HandleRequest(CHTTPConnection& connection, std::string request, int& keepAlive) {
    connection.headerSent = false;
    connection.isHead = false;
    connection.isLive = false;
    connection.closeAfter = false;

    ParsedRequest parsed;
    if (!ParseRequest(request, parsed)) {
        return false;
    }
    const std::string date = HttpDate(std::time(nullptr));
    if (!parsed.supported) {
        // Answered at once and closed: a method we do not know never starts a pipeline.
        connection.isFile = false;
        connection.header = ComposeNotImplementedHeader(date);
        connection.closeAfter = true;
        return true;
    }
    connection.isHead = parsed.method == "HEAD";
    if (parsed.keepAlive) {
        keepAlive = 1;
    }
    const Response response{parsed, date, keepAlive ? "Keep-Alive" : "close"};

    CConfig& config = *GetConfig();
    const std::string name = parsed.target.empty() ? std::string() : parsed.target.substr(1);
    bool published = false;
    const std::string path = FilePathFor(connection, name, config, published);
    const std::optional<off_t> size = RegularFileSize(path);
    if (!size && published) {
        // The published file has gone: end without a response.
        return false;
    }
    CAccessGate::Admission admission;
    if (connection.accessGate != nullptr) {
        admission =
            connection.accessGate->Admit(connection.peer, parsed.agent,
                                         size ? CAccessGate::Kind::File : CAccessGate::Kind::Live);
        if (admission.verdict == AccessVerdict::Deny) {
            connection.isFile = false;
            connection.header = ComposeForbiddenHeader(date);
            connection.closeAfter = true;
            return true;
        }
        if (admission.verdict == AccessVerdict::Ask && size) {
            // A file has no placeholder: the device is asked to come back once answered.
            return RespondUnavailable(connection, response, kAccessRetryAfterSeconds);
        }
    }
    if (size) {
        return RespondWithFile(connection, response, path, *size, config);
    }
    return RespondWithLive(connection, response, config, admission.ticket);
}
