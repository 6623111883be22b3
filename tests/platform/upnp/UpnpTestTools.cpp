/*
 * Test helpers that act as a UPnP client and as misbehaving peers against a server on loopback.
 * Small HTTP/1.1 exchanges go over one TCP connection each: ConnectTo, then send, then
 * ReadMessage, then headers parsed with their names uppercased. SOAP calls, GENA subscriptions and
 * SSDP searches build on that layer. Listener classes own a socket and a std::jthread that polls
 * every 50 ms so the destructor's stop request is seen; results are shared with test threads under
 * a mutex and condition variable. The load helpers (SlowClients, SsdpFlood, IdleConnections) open
 * many sockets or datagrams to stress the server's limits.
 */
#include "UpnpTestTools.h"
#include "TestTools.h"

#include <pugixml.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Upper bound on each silence while reading one HTTP message; it bounds how long a test blocks on
// a server that never answers or never closes.
constexpr int kIoTimeoutMs = 15000;

// Header names are stored uppercased so lookups such as "CONTENT-LENGTH" or "SID" match whatever
// case the peer used.
std::string Upper(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string Trim(const std::string& s) {
    // Example: "  Host: x \r" becomes "Host: x". An all-whitespace or empty string yields an empty
    // string, because b is npos.
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Splits "Name: value" lines after the start line.
void ParseHeaders(std::istringstream& in, std::map<std::string, std::string>* headers) {
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        // A blank line ends the header block, so body text after it is never taken as headers.
        // Lines without a colon are skipped, and a repeated name keeps its last value.
        if (line.empty()) {
            break;
        }
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            (*headers)[Upper(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
        }
    }
}

bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // Returns false both on timeout and on a poll error, so callers treat either as "nothing more
    // to read".
    return ::poll(&p, 1, ms) > 0;
}

// Reads one HTTP message (header and Content-Length body, or until close).
std::string ReadMessage(int fd) {
    std::string data;
    char buf[4096];
    size_t bodyStart = std::string::npos;
    size_t length = std::string::npos;
    // The loop ends when 15 s pass with no data, when the peer closes or recv fails, or once the
    // full body has arrived. A reply without Content-Length is read until the peer closes, which
    // is why requests send CONNECTION: close.
    while (WaitReadable(fd, kIoTimeoutMs)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        data.append(buf, static_cast<size_t>(n));
        if (bodyStart == std::string::npos) {
            // Headers are parsed once, on the first chunk that holds the blank line. Later chunks
            // only extend data.
            size_t end = data.find("\r\n\r\n");
            if (end == std::string::npos) {
                continue;
            }
            bodyStart = end + 4;
            // end + 2 keeps the CRLF of the last header line so getline still yields it as a
            // complete line.
            std::istringstream in(data.substr(0, end + 2));
            std::string start;
            std::getline(in, start);
            std::map<std::string, std::string> h;
            ParseHeaders(in, &h);
            if (h.count("CONTENT-LENGTH") != 0) {
                length = std::stoul(h["CONTENT-LENGTH"]);
            }
        }
        // Example: the blank line at offset 100 gives bodyStart 104; with CONTENT-LENGTH 10,
        // reading stops once 114 bytes are buffered. Bytes past that point stay in the returned
        // string.
        if (length != std::string::npos && data.size() >= bodyStart + length) {
            break;
        }
    }
    return data;
}

// Returns a connected socket or -1. The caller owns the descriptor and must close it.
int ConnectTo(const std::string& host, int port, const std::string& from = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
        // Another loopback address is another peer to the server.
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &src.sin_addr);
        // Binding to an explicit source address before connect fixes the client address the server
        // sees. An empty `from` lets the kernel choose.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SplitUrl(const std::string& url, std::string* host, int* port, std::string* path) {
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) {
        return false;
    }
    size_t slash = url.find('/', scheme.size());
    // When there is no slash, npos minus the scheme length still makes substr take the rest of the
    // string.
    std::string authority = url.substr(scheme.size(), slash - scheme.size());
    *path = slash == std::string::npos ? "/" : url.substr(slash);
    size_t colon = authority.find(':');
    *host = authority.substr(0, colon);
    *port = colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1));
    return true;
}

// Depth-first, pre-order search for the first element whose local name matches, ignoring any
// namespace prefix. Example: for "s:Body", find(':') is 1, so "Body" is compared; with no colon,
// npos + 1 wraps to 0 and the whole name is kept.
pugi::xml_node FindLocal(pugi::xml_node node, const std::string& name) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) {
            continue;
        }
        std::string n = c.name();
        n = n.substr(n.find(':') + 1);
        if (n == name) {
            return c;
        }
        if (pugi::xml_node found = FindLocal(c, name)) {
            return found;
        }
    }
    // A null node is returned when nothing matches; its child_value() is an empty string.
    return {};
}

SsdpMessage ParseSsdp(const std::string& text) {
    SsdpMessage m;
    std::istringstream in(text);
    std::getline(in, m.startLine);
    m.startLine = Trim(m.startLine);
    ParseHeaders(in, &m.headers);
    return m;
}

} // namespace

// Sends one request and returns its parsed reply. Any failure to parse the URL, connect, or find
// the end of the headers returns the reply as default-constructed.
HttpReply HttpRequest(const std::string& method, const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body) {
    HttpReply reply;
    std::string host, path;
    int port = 0;
    if (!SplitUrl(url, &host, &port, &path)) {
        return reply;
    }
    int fd = ConnectTo(host, port);
    if (fd < 0) {
        return reply;
    }
    // HOST always carries the port, even 80, and CONNECTION: close makes the server end the stream
    // after replying.
    std::string request = method + " " + path + " HTTP/1.1\r\nHOST: " + host + ":" +
                          std::to_string(port) + "\r\nCONNECTION: close\r\n";
    for (const auto& [k, v] : headers) {
        request += k + ": " + v + "\r\n";
    }
    // An empty POST still announces CONTENT-LENGTH: 0 so the server does not wait for a body.
    if (!body.empty() || method == "POST") {
        request += "CONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string data = ReadMessage(fd);
    ::close(fd);
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) {
        return reply;
    }
    std::istringstream in(data.substr(0, end + 2));
    std::string start;
    std::getline(in, start);
    std::istringstream status(start);
    std::string version;
    // The status code is the second token of the status line, e.g. 412 from "HTTP/1.1 412
    // Precondition Failed".
    status >> version >> reply.status;
    ParseHeaders(in, &reply.headers);
    reply.body = data.substr(end + 4);
    return reply;
}

// Sends `text` verbatim, for requests the tests craft by hand. Only the host and port of baseUrl
// are used; its path is ignored. The reply is parsed like HttpRequest's.
HttpReply RawHttpRequest(const std::string& baseUrl, const std::string& text) {
    HttpReply reply;
    std::string host, path;
    int port = 0;
    if (!SplitUrl(baseUrl, &host, &port, &path)) {
        return reply;
    }
    int fd = ConnectTo(host, port);
    if (fd < 0) {
        return reply;
    }
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string data = ReadMessage(fd);
    ::close(fd);
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) {
        return reply;
    }
    std::istringstream in(data.substr(0, end + 2));
    std::string start;
    std::getline(in, start);
    std::istringstream status(start);
    std::string version;
    status >> version >> reply.status;
    ParseHeaders(in, &reply.headers);
    reply.body = data.substr(end + 4);
    return reply;
}

// Sends bytes and closes at once without reading, so the server sees a request whose client has
// already gone.
void SendAndClose(const std::string& baseUrl, const std::string& text) {
    std::string host, path;
    int port = 0;
    if (!SplitUrl(baseUrl, &host, &port, &path)) {
        return;
    }
    int fd = ConnectTo(host, port);
    if (fd >= 0) {
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
}

// Builds a complete raw SOAP POST with an argument-less action element, for use with
// RawHttpRequest. Unlike HttpRequest, no CONNECTION header is added.
std::string SoapRequestText(const std::string& controlUrl, const std::string& serviceType,
                            const std::string& action) {
    std::string host, path;
    int port = 0;
    SplitUrl(controlUrl, &host, &port, &path);
    std::string body = "<?xml version=\"1.0\"?><s:Envelope "
                       "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
                       action + " xmlns:u=\"" + serviceType + "\"/></s:Body></s:Envelope>";
    return "POST " + path + " HTTP/1.1\r\nHOST: " + host + ":" + std::to_string(port) +
           "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + serviceType + "#" +
           action + "\"\r\nCONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HttpReply SoapCall(const std::string& controlUrl, const std::string& serviceType,
                   const std::string& action,
                   const std::vector<std::pair<std::string, std::string>>& args,
                   const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
    pugi::xml_document doc;
    pugi::xml_node envelope = doc.append_child("s:Envelope");
    envelope.append_attribute("xmlns:s") = "http://schemas.xmlsoap.org/soap/envelope/";
    envelope.append_attribute("s:encodingStyle") = "http://schemas.xmlsoap.org/soap/encoding/";
    // Example: action "GetStatusInfo" becomes element "u:GetStatusInfo" declaring xmlns:u as
    // serviceType; each argument becomes an unprefixed child element.
    pugi::xml_node call = envelope.append_child("s:Body").append_child(("u:" + action).c_str());
    call.append_attribute("xmlns:u") = serviceType.c_str();
    for (const auto& [name, value] : args) {
        call.append_child(name.c_str()).text().set(value.c_str());
    }
    std::ostringstream text;
    // format_raw writes no indentation or newlines. pugixml escapes argument text such as "<" or
    // "&" while saving.
    doc.save(text, "", pugi::format_raw);
    std::vector<std::pair<std::string, std::string>> headers{
        {"CONTENT-TYPE", "text/xml; charset=\"utf-8\""},
        {"SOAPACTION", "\"" + serviceType + "#" + action + "\""}};
    // Extra headers come after the two defaults, so tests can add a header or send a second copy
    // of one.
    headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
    return HttpRequest("POST", controlUrl, headers, text.str());
}

std::string XmlText(const std::string& xml, const std::string& name) {
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str())) {
        return {};
    }
    // Returns the text of the first element named `name` at any depth, or empty when the XML does
    // not parse or no such element exists.
    return FindLocal(doc, name).child_value();
}

std::string SoapValue(const std::string& body, const std::string& name) {
    return XmlText(body, name);
}

int SoapErrorCode(const std::string& body) {
    std::string code = XmlText(body, "errorCode");
    // A body without an errorCode element, such as a successful response, gives 0.
    return code.empty() ? 0 : std::stoi(code);
}

bool IsWellFormedXml(const std::string& xml) {
    pugi::xml_document doc;
    return static_cast<bool>(doc.load_string(xml.c_str()));
}

std::string RunCapture(const std::string& command, int* status) {
    return testtools::Shell(command, status);
}

std::vector<SsdpMessage> SsdpSearch(const std::string& st, std::chrono::milliseconds wait,
                                    const std::string& from) {
    std::vector<SsdpMessage> answers;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr loop{};
    inet_pton(AF_INET, from.c_str(), &loop);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loop, sizeof loop);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    std::string msg = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                      "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " +
                      st + "\r\n\r\n";
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed on each pass, so the total wait stays within `wait`
        // however many answers arrive.
        if (left.count() <= 0 || !WaitReadable(fd, static_cast<int>(left.count()))) {
            break;
        }
        char buf[2048];
        // Each datagram is one answer. Any part beyond 2048 bytes is discarded by recv on a
        // datagram socket.
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            answers.push_back(ParseSsdp(std::string(buf, static_cast<size_t>(n))));
        }
    }
    ::close(fd);
    return answers;
}

SsdpListener::SsdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ip_mreq mreq{};
    inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
    // Group membership is taken on the loopback interface, so only announcements sent over
    // loopback are received.
    inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    // The thread starts last, after the socket is fully set up, because Run reads fd_ right away.
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

SsdpListener::~SsdpListener() {
    // Stopping and joining before close ensures Run never polls or reads a descriptor that has
    // been closed.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
}

void SsdpListener::Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (!WaitReadable(fd_, 50)) {
            continue;
        }
        char buf[2048];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            continue;
        }
        SsdpMessage m = ParseSsdp(std::string(buf, static_cast<size_t>(n)));
        // Only NOTIFY announcements are kept; M-SEARCH traffic from other clients on the group is
        // dropped.
        if (m.startLine.rfind("NOTIFY", 0) == 0) {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(m));
            cv_.notify_all();
        }
    }
}

// seen_ is never cleared, so a notification that arrived before the call also counts. Returns true
// as soon as any kept message has NTS and NT exactly equal to the arguments, and false on timeout.
bool SsdpListener::WaitFor(const std::string& nts, const std::string& nt,
                           std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, wait, [&] {
        return std::any_of(seen_.begin(), seen_.end(), [&](const SsdpMessage& m) {
            auto a = m.headers.find("NTS");
            auto b = m.headers.find("NT");
            return a != m.headers.end() && a->second == nts && b != m.headers.end() &&
                   b->second == nt;
        });
    });
}

EventListener::EventListener(const std::string& address) : address_(address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

EventListener::~EventListener() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
}

std::string EventListener::CallbackUrl() const {
    return "http://" + address_ + ":" + std::to_string(port_) + "/event";
}

void EventListener::Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (!WaitReadable(fd_, 50)) {
            continue;
        }
        // Connections are served one at a time: each is read completely, answered with 200 and
        // closed before the next accept.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            continue;
        }
        std::string data = ReadMessage(c);
        const char ok[] = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 0\r\nCONNECTION: close\r\n\r\n";
        ::send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
        ::close(c);
        size_t end = data.find("\r\n\r\n");
        std::lock_guard lock(mutex_);
        // The body after the blank line is kept. A message without a complete header block is
        // stored whole.
        bodies_.push_back(end == std::string::npos ? data : data.substr(end + 4));
        cv_.notify_all();
    }
}

bool EventListener::WaitForCount(size_t count, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // count is the total number of bodies received since construction, not the number received
    // since this call.
    return cv_.wait_for(lock, wait, [&] { return bodies_.size() >= count; });
}

std::vector<std::string> EventListener::Bodies() {
    std::lock_guard lock(mutex_);
    // A copy is returned so the caller can inspect it while the listener thread keeps appending.
    return bodies_;
}

std::string Subscribe(const std::string& eventUrl, const std::string& callback) {
    // The callback URL is wrapped in angle brackets as the CALLBACK header expects. A non-200
    // reply gives an empty SID; a missing SID header also gives empty, because operator[] inserts
    // an empty value.
    HttpReply r = SubscribeRequest(eventUrl, "<" + callback + ">");
    if (r.status != 200) {
        return {};
    }
    return r.headers["SID"];
}

HttpReply SubscribeRequest(const std::string& eventUrl, const std::string& callbackHeader,
                           const std::string& timeout) {
    return HttpRequest("SUBSCRIBE", eventUrl,
                       {{"CALLBACK", callbackHeader}, {"NT", "upnp:event"}, {"TIMEOUT", timeout}});
}

SlowClients::SlowClients(const std::string& baseUrl, int count, std::chrono::milliseconds interval,
                         const std::vector<std::string>& from) {
    std::string host, path;
    int port = 0;
    if (!SplitUrl(baseUrl, &host, &port, &path)) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        // Source addresses are used round-robin. Example: 3 addresses and 5 clients use indices 0,
        // 1, 2, 0, 1.
        int fd = ConnectTo(host, port, from.empty() ? "" : from[i % from.size()]);
        if (fd < 0) {
            // The first failed connect stops opening, so fds_ may hold fewer than count sockets.
            break;
        }
        // Only the start of a request line is sent; Run then trickles one byte per interval, so
        // the request never completes.
        const char start[] = "GET /";
        ::send(fd, start, sizeof start - 1, MSG_NOSIGNAL);
        fds_.push_back(fd);
    }
    thread_ = std::jthread([this, interval](std::stop_token stop) { Run(stop, interval); });
}

SlowClients::~SlowClients() {
    thread_.request_stop();
    thread_.join();
    for (int fd : fds_) {
        ::close(fd);
    }
}

void SlowClients::Run(std::stop_token stop, std::chrono::milliseconds interval) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        for (int fd : fds_) {
            ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        std::unique_lock lock(m);
        // With a predicate that is never true, this acts as a sleep of one interval that ends
        // early once stop is requested.
        cv.wait_for(lock, stop, interval, [] { return false; });
    }
}

size_t SsdpFlood(int count, int mx, std::chrono::milliseconds wait, const std::string& from) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr loop{};
    inet_pton(AF_INET, from.c_str(), &loop);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loop, sizeof loop);
    // A 4 MiB receive buffer is requested so a burst of replies is less likely to be dropped
    // before it is drained.
    int big = 1 << 22;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    const std::string msg = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                            "MAN: \"ssdp:discover\"\r\nMX: " +
                            std::to_string(mx) + "\r\nST: ssdp:all\r\n\r\n";
    size_t answers = 0;
    char buf[2048];
    // Non-blocking reads count every queued datagram until none is left; the contents are not
    // parsed.
    auto drain = [&] {
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            ++answers;
        }
    };
    for (int i = 0; i < count; ++i) {
        ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
        // Draining between sends keeps the receive queue short during a large burst.
        drain();
    }
    // The deadline is fixed once sending ends, so late replies are counted only within `wait` of
    // the last search.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitReadable(fd, static_cast<int>(left.count()))) {
            break;
        }
        drain();
    }
    ::close(fd);
    return answers;
}

IdleConnections::IdleConnections(const std::string& baseUrl, int count, const std::string& from) {
    std::string host, path;
    int port = 0;
    if (!SplitUrl(baseUrl, &host, &port, &path)) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        // Every connection uses the same source address, so the server sees one peer opening count
        // connections.
        const int fd = ConnectTo(host, port, from);
        if (fd < 0) {
            break;
        }
        fds_.push_back(fd);
    }
}

IdleConnections::~IdleConnections() {
    for (int fd : fds_) {
        ::close(fd);
    }
}

int IdleConnections::Refused(std::chrono::milliseconds wait) {
    // A refused connection is closed by the server: readable, with end of file. An admitted
    // one stays silent. Every connection is looked at until `wait` has passed since the last
    // close was seen.
    int refused = 0;
    std::vector<bool> closed(fds_.size(), false);
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietSince < wait) {
        std::vector<pollfd> polls;
        for (size_t i = 0; i < fds_.size(); ++i) {
            // A negative descriptor makes poll skip that entry, so a connection already counted as
            // refused is never counted again.
            polls.push_back({closed[i] ? -1 : fds_[i], POLLIN, 0});
        }
        if (::poll(polls.data(), polls.size(), 50) <= 0) {
            continue;
        }
        for (size_t i = 0; i < polls.size(); ++i) {
            char c = 0;
            if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                ::recv(fds_[i], &c, 1, MSG_DONTWAIT) <= 0) {
                closed[i] = true;
                ++refused;
                quietSince = std::chrono::steady_clock::now();
            }
        }
    }
    return refused;
}
