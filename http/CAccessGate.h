#pragma once

#include "config/AccessPolicy.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Where the user is asked whether a device may watch. Called on a connection or UPnP thread
// with no lock held; it must not block (the tray marshals to its UI thread).
class IAccessQuestions {
public:
    virtual ~IAccessQuestions() = default;
    virtual void AskAbout(const DeviceIdentity& device) = 0;
};

// One request waiting for the user's answer, shared by the gate and the live stream that
// shows the placeholder meanwhile. An unanswered question lapses into a refusal.
class AccessTicket {
public:
    enum class State { Pending, Allowed, Denied };
    explicit AccessTicket(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
    State Current() const;
    void Settle(bool allowed) { state_ = allowed ? State::Allowed : State::Denied; }

private:
    std::atomic<State> state_{State::Pending};
    const std::chrono::steady_clock::time_point deadline_;
};

// The gate in front of everything that shows the screen or the shared files: the live
// stream, files, and Browse. It gathers what is known of the peer (its hardware address
// from the neighbour table, whether it is on one of our subnets), decides by the settings'
// policy and lists, and asks the user about a new device once.
//
// Threads: Admit on connection and UPnP threads, Answer and Forget on the UI thread; one
// mutex guards the questions and the devices seen, and no call goes out while it is held.
class CAccessGate {
public:
    enum class Kind { Live, File, Browse };
    // How long a question waits for the user. A renderer shown the placeholder keeps its
    // connection (and a pipeline) meanwhile; two minutes is time enough to notice a notice
    // and short enough that an unattended request does not hold the machine for long.
    static constexpr std::chrono::seconds kQuestionLapse{120};
    // Devices remembered for the Devices page (the oldest is let go first).
    static constexpr size_t kMaxSeen = 128;

    struct Admission {
        AccessVerdict verdict = AccessVerdict::Deny;
        std::shared_ptr<AccessTicket> ticket; // with Ask: settles when the user answers
        DeviceIdentity device;
    };
    struct SeenDevice {
        DeviceIdentity device;
        AccessVerdict verdict = AccessVerdict::Deny; // what its last request got
    };

    // `fallback`: the policy when the settings name none.
    explicit CAccessGate(AccessMode fallback);

    Admission Admit(const std::string& peer, const std::string& agent, Kind kind);
    // False for a peer outside the local subnets whom no allowed entry names; such a peer
    // gets nothing (UPnP descriptions and searches included).
    bool AdmitsPeer(const std::string& peer);
    // The user's answer: the device goes on the allowed or blocked list (saved), and the
    // requests waiting for it go on or end. False when the settings could not be saved.
    bool Answer(const DeviceIdentity& device, bool allow);
    // Takes the device off both lists (saved); it is a new device again.
    bool Forget(const DeviceIdentity& device);
    // The policy in force and the one saved.
    AccessMode Mode();
    bool SetMode(AccessMode mode);
    std::vector<SeenDevice> Seen();
    // A renderer the control point found: its name and UDN describe the device.
    void Describe(const std::string& address, const std::string& udn, const std::string& name);
    // The user sends the stream to this renderer: that lets it watch, as an Allow would (saved
    // unless the policy already lets it in). False when the settings could not be saved.
    bool AllowPushed(const std::string& address, const std::string& udn, const std::string& name);

    // Set before the first request.
    IAccessQuestions* questions = nullptr;
    // Devices allowed for this run only (orvella-server's --allow), and a policy that
    // replaces the settings' for this run (--allow-all).
    std::vector<AccessEntry> alsoAllowed;
    std::optional<AccessMode> modeOverride;
    // The machine's subnets and neighbour table; replaceable for tests.
    std::function<std::vector<LocalSubnet>()> subnets;
    std::string neighbourTable = "/proc/net/arp";

    // The subnets the gate serves ("anyone on ... can watch") in "A.B.C.D/N" form.
    std::vector<std::string> ServedSubnets();

private:
    struct Question {
        DeviceIdentity device;
        std::shared_ptr<AccessTicket> ticket;
        std::chrono::steady_clock::time_point deadline;
    };
    DeviceIdentity Identify(const std::string& peer, const std::string& agent);
    static std::string KeyOf(const DeviceIdentity& device);
    void Remember(const DeviceIdentity& device, AccessVerdict verdict);
    bool Settle(const DeviceIdentity& device, bool allow);

    const AccessMode fallback_;
    std::mutex mutex_;
    std::map<std::string, Question> questions_; // by KeyOf
    std::deque<SeenDevice> seen_;
    std::map<std::string, std::pair<std::string, std::string>> described_; // address → udn, name
};
