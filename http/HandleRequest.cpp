#include "http/HandleRequest.h"

#include "config/CConfig.h"
#include "config/DlnaLabels.h"
#include "http/CHTTPFileSource.h"
#include "http/CHTTPSoundSource.h"
#include "http/CHTTPTextSource.h"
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

std::optional<std::string> RequestHeader(const std::string& text, const std::string& name) {
    // Header lines start after a line break; the request line is never one of them.
    size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
        const size_t from = at + 1;
        const size_t eol = text.find('\n', from);
        const size_t colon = text.find(':', from);
        if (colon != std::string::npos && (eol == std::string::npos || colon < eol) &&
            colon - from == name.size() &&
            std::equal(name.begin(), name.end(), text.begin() + static_cast<std::ptrdiff_t>(from),
                       [](char a, char b) {
                           return std::tolower(static_cast<unsigned char>(a)) ==
                                  std::tolower(static_cast<unsigned char>(b));
                       })) {
            size_t v = colon + 1;
            size_t e = eol == std::string::npos ? text.size() : eol;
            while (v < e && (text[v] == ' ' || text[v] == '\t')) {
                ++v;
            }
            while (e > v && (text[e - 1] == '\r' || text[e - 1] == ' ' || text[e - 1] == '\t')) {
                --e;
            }
            return text.substr(v, e - v);
        }
        at = eol;
    }
    return std::nullopt;
}

bool ParseRequest(const std::string& text, ParsedRequest& out) {
    out = ParsedRequest{};
    const size_t lineEnd = std::min(text.find('\r'), text.find('\n'));
    const std::string line = text.substr(0, lineEnd);
    const size_t space = line.find(' ');
    if (space == std::string::npos) {
        return false;
    }
    out.method = line.substr(0, space);
    out.supported = out.method == "GET" || out.method == "HEAD";
    // "METHOD TARGET VERSION": the version follows the last blank; a target may hold blanks.
    const size_t last = line.rfind(' ');
    const bool hasVersion = last > space && line.compare(last + 1, 5, "HTTP/") == 0;
    out.http10 = hasVersion && line.compare(last + 1, std::string::npos, "HTTP/1.0") == 0;
    if (out.supported) {
        out.target = line.substr(space + 1, hasVersion ? last - space - 1 : std::string::npos);
        if (out.target == "/") {
            out.target.clear();
        }
    }
    // The value as the three usual spellings write it; the field name in any case.
    const std::string connection = RequestHeader(text, "Connection").value_or("");
    out.keepAlive =
        connection == "Keep-Alive" || connection == "Keep-alive" || connection == "keep-alive";
    out.agent = RequestHeader(text, "User-Agent").value_or("");
    if (const auto range = RequestHeader(text, "Range")) {
        const size_t bytes = range->find("bytes=");
        if (bytes != std::string::npos) {
            out.hasRange = true;
            out.rangeText = range->substr(bytes);
        }
    }
    out.hasTimeSeek = RequestHeader(text, "TimeSeekRange.dlna.org").has_value();
    out.wantsFeatures = RequestHeader(text, "getcontentFeatures.dlna.org").value_or("") == "1";
    out.transferMode = RequestHeader(text, "transferMode.dlna.org").value_or("");
    return true;
}

bool ParseSingleByteRange(const std::string& rangeText, int64_t& first, int64_t& last,
                          bool& hasLast) {
    if (rangeText.compare(0, 6, "bytes=") != 0) {
        return false;
    }
    // Digits only, each step checked against the 63-bit bound before it is taken.
    const auto number = [&](size_t& at, int64_t& value) {
        const size_t from = at;
        value = 0;
        while (at < rangeText.size() && rangeText[at] >= '0' && rangeText[at] <= '9') {
            const int digit = rangeText[at] - '0';
            if (value > (INT64_MAX - digit) / 10) {
                return false;
            }
            value = value * 10 + digit;
            ++at;
        }
        return at > from;
    };
    size_t at = 6;
    if (!number(at, first) || at >= rangeText.size() || rangeText[at] != '-') {
        return false;
    }
    ++at;
    hasLast = at < rangeText.size();
    if (hasLast && (!number(at, last) || last < first)) {
        return false;
    }
    return at == rangeText.size();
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

std::string ComposeLiveHeader(const std::string& date, const LiveAnswer& a) {
    std::string h =
        Format("HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nConnection: %s\r\n"
               "Content-Type: %s\r\n",
               a.status, date.c_str(), kServerName, a.connection, a.contentType.c_str());
    if (a.rangeFirst >= 0) {
        h += Format("Content-Range: bytes %lld-%lld/%s\r\n", static_cast<long long>(a.rangeFirst),
                    static_cast<long long>(a.rangeLast), kLiveLength);
    }
    if (a.contentLength >= 0) {
        h += Format("Content-Length: %lld\r\n", static_cast<long long>(a.contentLength));
    }
    if (a.chunked) {
        h += "Transfer-Encoding: chunked\r\n";
    }
    if (!a.transferMode.empty()) {
        h += "transferMode.dlna.org: " + a.transferMode + "\r\n";
    }
    if (!a.contentFeatures.empty()) {
        h += "contentFeatures.dlna.org: " + a.contentFeatures + "\r\n";
    }
    return h + "\r\n";
}

std::string LiveIndexPage() {
    return std::string("<!DOCTYPE html>\n<html><head><title>Orvella</title></head><body>\n"
                       "<h1>Orvella</h1>\n<ul>\n<li><a href=\"") +
           kDisplayPath188 + "\">" + kDisplayPath188 +
           "</a> the screen, MPEG transport stream</li>\n<li><a href=\"" + kDisplayPath192 + "\">" +
           kDisplayPath192 +
           "</a> the same with time-stamped 192-byte packets</li>\n</ul>\n</body></html>\n";
}

std::string ComposeUnavailableHeader(const std::string& date, int retryAfterSeconds) {
    const std::string retry =
        retryAfterSeconds > 0 ? Format("Retry-After: %d\r\n", retryAfterSeconds) : std::string();
    return Format("HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nConnection: close\r\n%s"
                  "Content-Length: 0\r\n\r\n",
                  kStatusUnavailable, date.c_str(), kServerName, retry.c_str());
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
    connection.profileName = config.GetProfileName(response.request.agent.c_str(), connection.peer);
    return opened;
}

// For the log: the profile came from the push, not from the User-Agent.
const char* PushedNote(CConfig& config, const std::string& peer) {
    return config.PushedProfile(peer).empty() ? "" : " (chosen when Orvella pushed to it)";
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

// The DLNA transfer modes a request may name.
bool IsTransferMode(const std::string& mode) {
    const std::string m = LowerCase(mode);
    return m == "streaming" || m == "interactive" || m == "background";
}

// The length form and DLNA headers of a live answer labelled `label`, as `request` and the
// profile ask for them. Sets the connection's framing (chunked, body limit, close after).
LiveAnswer PlanLiveAnswer(CHTTPConnection& connection, const Response& response,
                          const DeviceProfile& profile, const DlnaLabel& label) {
    const ParsedRequest& request = response.request;
    LiveAnswer answer;
    answer.connection = response.token;
    answer.contentType = label.mime;
    if (profile.dlna != 0) {
        const bool named = IsTransferMode(request.transferMode);
        if (request.wantsFeatures || profile.dlnaheaders != 0 || named) {
            answer.transferMode = named ? request.transferMode : "Streaming";
        }
        if (request.wantsFeatures || profile.dlnaheaders != 0) {
            answer.contentFeatures = label.fourthField;
        }
    }
    const bool head = connection.isHead;
    switch (profile.livelength) {
    case kLiveLengthFixed: {
        // A length invites range requests (Kodi probes the tail, then comes back for 0): a
        // plain byte range inside the length gets exactly its bytes, from the live edge.
        int64_t first = 0;
        int64_t last = 0;
        bool hasLast = false;
        if (!head && request.hasRange && !request.hasTimeSeek &&
            ParseSingleByteRange(request.rangeText, first, last, hasLast) &&
            first < kLiveLengthBytes) {
            last = hasLast ? std::min(last, kLiveLengthBytes - 1) : kLiveLengthBytes - 1;
            answer.status = kStatusPartial;
            answer.rangeFirst = first;
            answer.rangeLast = last;
            answer.contentLength = last - first + 1;
            connection.bodyLimit = answer.contentLength;
        } else if (!head) {
            // Any other range or time seek: the whole stream from the live edge.
            answer.contentLength = kLiveLengthBytes;
        }
        break;
    }
    case kLiveLengthAuto:
        if (!request.http10) {
            answer.chunked = true;
            connection.chunked = !head;
            break;
        }
        [[fallthrough]];
    default:
        // No length and no framing: closing the connection is what ends the body.
        answer.connection = "close";
        connection.closeAfter = true;
        break;
    }
    return answer;
}

// `withheldUntil`: the user has not yet let this peer watch; its stream carries the
// placeholder on a pipeline of its own until then.
bool RespondWithLive(CHTTPConnection& connection, const Response& response, CConfig& config,
                     uint32_t pathForm, const std::shared_ptr<AccessTicket>& withheldUntil) {
    connection.isFile = false;
    const char* agent = response.request.agent.c_str();
    connection.profileName = config.GetProfileName(agent, connection.peer);
    // What a user needs to write a profile for their renderer.
    DebugOutputAtF(DebugLevel::Info, "Live stream for User-Agent \"%s\": profile \"%s\"%s\n", agent,
                   connection.profileName.c_str(), PushedNote(config, connection.peer));
    const DeviceProfile profile = config.GetDeviceProfile(connection.profileName.c_str(), 0);
    const uint32_t packetSize = pathForm != 0                          ? pathForm
                                : profile.packetsize == kPacketSize192 ? kPacketSize192
                                                                       : kPacketSize188;
    // The picture size the stream will have: the capture area plus the profile's bars.
    const Rect r = config.GetCaptureRect();
    const uint32_t w = static_cast<uint32_t>(std::max(r.Width(), 0)) + 2 * profile.sidebar;
    const uint32_t h = static_cast<uint32_t>(std::max(r.Height(), 0)) + 2 * profile.topbar;
    const DlnaLabel label = LiveVideoLabel(profile, packetSize, w, h);
    connection.header =
        ComposeLiveHeader(response.date, PlanLiveAnswer(connection, response, profile, label));
    if (connection.isHead) {
        // A GET is likely to follow: its pipeline may start now (after this answer). Not for
        // a peer still waiting for the user: nothing of the screen is read for it.
        connection.warmForm = withheldUntil ? 0 : packetSize;
        return true;
    }
    if (!connection.makeLiveSource) {
        return false;
    }
    if (connection.liveSlots != nullptr) {
        connection.liveSlot =
            connection.liveSlots->TryAcquire(connection.peer, connection.profileName, packetSize);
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
        if (connection.source && connection.source->OpenLive(response.request.agent,
                                                             connection.profileName, packetSize)) {
            connection.isLive = true;
            return true;
        }
        if (connection.source && connection.source->Busy()) {
            DebugOutput("Live stream refused: every pipeline place is taken\n");
            return RespondUnavailable(connection, response, kLiveRetryAfterSeconds);
        }
        DebugOutputAt(DebugLevel::Error, "Live stream cannot start\n");
    } catch (const std::exception& e) {
        // A thread that cannot start or a buffer that cannot be had: this stream only.
        DebugOutputAtF(DebugLevel::Error, "Live stream cannot start: %s\n", e.what());
    }
    return RespondUnavailable(connection, response, 0);
}

// "/Sound.<form>": the computer's sound in that form, from the server's sound hub, framed and
// labelled as the live display is. A sound listener costs a little encoding, not a
// pipeline, so it takes no live-stream place; the per-address connection bound limits it.
// With "Use Audio" off there is no sound to serve: 404.
bool RespondWithSound(CHTTPConnection& connection, const Response& response, CConfig& config,
                      size_t form) {
    connection.isFile = false;
    if (connection.soundHub == nullptr || !config.audio) {
        connection.header =
            ComposeFileHeader(kStatusNotFound, response.date, response.token, "text/plain", 0);
        return true;
    }
    const char* agent = response.request.agent.c_str();
    connection.profileName = config.GetProfileName(agent, connection.peer);
    DebugOutputAtF(DebugLevel::Info, "Sound stream %s for User-Agent \"%s\": profile \"%s\"%s\n",
                   kSoundLabels[form].key, agent, connection.profileName.c_str(),
                   PushedNote(config, connection.peer));
    const DeviceProfile profile = config.GetDeviceProfile(connection.profileName.c_str(), 0);
    const SoundForm soundForm = static_cast<SoundForm>(form);
    std::unique_ptr<CHTTPSoundSource> source;
    if (!connection.isHead) {
        try {
            source = std::make_unique<CHTTPSoundSource>(*connection.soundHub);
            if (!source->OpenSound(soundForm)) {
                DebugOutputAt(DebugLevel::Error, "Sound stream cannot start\n");
                return RespondUnavailable(connection, response, 0);
            }
        } catch (const std::exception& e) {
            DebugOutputAtF(DebugLevel::Error, "Sound stream cannot start: %s\n", e.what());
            return RespondUnavailable(connection, response, 0);
        }
    }
    // Labelled once the listener runs: L16's type names the rate the capture really has.
    const DlnaLabel label{connection.soundHub->ContentType(soundForm),
                          LiveSoundFourthField(profile, kSoundLabels[form].pn)};
    connection.header =
        ComposeLiveHeader(response.date, PlanLiveAnswer(connection, response, profile, label));
    connection.source = std::move(source);
    return true;
}

// "/": a small page that names the live URLs.
bool RespondWithIndex(CHTTPConnection& connection, const Response& response) {
    connection.isFile = true;
    const std::string page = LiveIndexPage();
    connection.header =
        ComposeFileHeader(kStatusOk, response.date, response.token, "text/html; charset=utf-8",
                          static_cast<uint32_t>(page.size()));
    if (!connection.isHead) {
        auto source = std::make_unique<CHTTPTextSource>();
        source->SetText(page);
        connection.source = std::move(source);
    }
    return true;
}

} // namespace

bool HandleRequest(CHTTPConnection& connection, std::string request, int& keepAlive) {
    connection.headerSent = false;
    connection.isHead = false;
    connection.isLive = false;
    connection.closeAfter = false;
    connection.chunked = false;
    connection.bodyLimit = -1;
    connection.warmForm = 0;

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
    if (parsed.target.empty()) {
        return RespondWithIndex(connection, response);
    }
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
    const std::string livePath = parsed.target.substr(0, parsed.target.find('?'));
    if (const std::optional<size_t> form = SoundPathForm(livePath)) {
        if (admission.verdict == AccessVerdict::Ask) {
            // The sound has no placeholder: the device comes back once the user answered.
            return RespondUnavailable(connection, response, kAccessRetryAfterSeconds);
        }
        return RespondWithSound(connection, response, config, *form);
    }
    return RespondWithLive(connection, response, config, LiveVideoPathForm(livePath),
                           admission.ticket);
}
