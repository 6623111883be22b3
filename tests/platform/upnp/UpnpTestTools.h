#pragma once

// Small clients for the UPnP tests: HTTP over loopback (our own, so answers are parsed
// exactly as sent), an SSDP searcher and listener, and an event callback server. They run
// inside the private network namespace the tests are started in.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HttpReply {
    int status = 0;                             // 0: no answer
    std::map<std::string, std::string> headers; // names in upper case
    std::string body;
};

// One request on a fresh connection ("http://127.0.0.1:49152/path").
HttpReply HttpRequest(const std::string& method, const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& body = {});

// Sends `text` as it is on a fresh connection to the host and port of `baseUrl` and reads
// one answer: for requests no well-behaved client would write.
HttpReply RawHttpRequest(const std::string& baseUrl, const std::string& text);

// Sends `text` on a fresh connection and closes it without waiting for an answer.
void SendAndClose(const std::string& baseUrl, const std::string& text);
// The text of a SOAP action request to `controlUrl` (start line, headers and body).
std::string SoapRequestText(const std::string& controlUrl, const std::string& serviceType,
                            const std::string& action);

// A SOAP action call; the arguments in the given order.
HttpReply SoapCall(const std::string& controlUrl, const std::string& serviceType,
                   const std::string& action,
                   const std::vector<std::pair<std::string, std::string>>& args,
                   const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});
// The text of one out-argument (or of any element with that local name) of an answer.
std::string SoapValue(const std::string& body, const std::string& name);
// The UPnP error code of a fault answer, 0 when none.
int SoapErrorCode(const std::string& body);

// The first element with that local name in a document; "" when none (or not XML).
std::string XmlText(const std::string& xml, const std::string& name);
bool IsWellFormedXml(const std::string& xml);

// Output and status of a shell command.
std::string RunCapture(const std::string& command, int* status = nullptr);

struct SsdpMessage {
    std::string startLine;
    std::map<std::string, std::string> headers; // names in upper case
};

// Sends an M-SEARCH for `st` from the interface with address `from` (IP_MULTICAST_IF set)
// and collects the answers that arrive within `wait`.
std::vector<SsdpMessage> SsdpSearch(const std::string& st, std::chrono::milliseconds wait,
                                    const std::string& from = "127.0.0.1");

// Listens to the SSDP multicast group on loopback and keeps every NOTIFY.
class SsdpListener {
public:
    SsdpListener();
    ~SsdpListener();
    // Waits until a NOTIFY with that NTS ("ssdp:byebye") and NT arrives; false on timeout.
    bool WaitFor(const std::string& nts, const std::string& nt, std::chrono::milliseconds wait);

private:
    void Run(std::stop_token stop);
    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SsdpMessage> seen_;
    std::jthread thread_;
};

// An HTTP server on `address` (a loopback address) that takes NOTIFY requests (event
// messages) and answers 200.
class EventListener {
public:
    explicit EventListener(const std::string& address = "127.0.0.1");
    ~EventListener();
    std::string CallbackUrl() const;
    // Waits until at least `count` messages arrived; false on timeout.
    bool WaitForCount(size_t count, std::chrono::milliseconds wait);
    std::vector<std::string> Bodies();

private:
    void Run(std::stop_token stop);
    int fd_ = -1;
    std::string address_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> bodies_;
    std::jthread thread_;
};

// SUBSCRIBE to an event URL with `callback`; the SID, or "" when refused.
std::string Subscribe(const std::string& eventUrl, const std::string& callback);
// The whole answer to a SUBSCRIBE with that CALLBACK header value and TIMEOUT.
HttpReply SubscribeRequest(const std::string& eventUrl, const std::string& callbackHeader,
                           const std::string& timeout = "Second-300");

// Connections that send the start of a request and then one byte every `interval`, as a
// hostile neighbour starving a server of workers would; all closed on destruction.
class SlowClients {
public:
    // `from`: loopback source addresses taken in turn ("" or none: the system's choice).
    SlowClients(const std::string& baseUrl, int count, std::chrono::milliseconds interval,
                const std::vector<std::string>& from = {});
    ~SlowClients();
    int Connected() const { return static_cast<int>(fds_.size()); }

private:
    void Run(std::stop_token stop, std::chrono::milliseconds interval);
    std::vector<int> fds_;
    std::jthread thread_;
};

// `count` connections from the loopback address `from` that send nothing; all closed on
// destruction.
class IdleConnections {
public:
    IdleConnections(const std::string& baseUrl, int count, const std::string& from);
    ~IdleConnections();
    int Connected() const { return static_cast<int>(fds_.size()); }
    // How many the server closed; waits until none has closed for `wait`.
    int Refused(std::chrono::milliseconds wait);

private:
    std::vector<int> fds_;
};

// Sends `count` M-SEARCH requests for ssdp:all with that MX from one socket as fast as it
// can, then collects the answers that arrive within `wait`; the number of answers.
size_t SsdpFlood(int count, int mx, std::chrono::milliseconds wait,
                 const std::string& from = "127.0.0.1");
