#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class IUPnPRegistrar;

// The engine's view of the media renderers on the network and of the one Orvella plays on.
// Plain C++ types only: the UPnP library stays behind CreateRendererControl.

// One MediaRenderer:1 device, as its description says.
struct RendererInfo {
    std::string udn; // "uuid:..."
    std::string friendlyName;
    std::string manufacturer;
    std::string modelName;
    std::string iconUrl;               // absolute; empty when it lists none
    std::string address;               // IPv4 of the host that announced it
    std::string localAddress;          // our IPv4 on the subnet that faces it
    std::vector<std::string> services; // service types, as listed

    bool HasService(const std::string& typePrefix) const;
    // "Living Room TV (Bravia KD-55)": the name, and the model when there is one.
    std::string Label() const;
    // "manufacturer model", matched against the profiles' agents like a User-Agent.
    std::string AgentText() const;
};

enum class PlaybackState {
    Idle,     // nothing started, or stopped by us
    Starting, // asked to play, not yet seen playing
    Playing,
    Ended,  // the renderer stopped by itself or left the network
    Failed, // a step of the push failed; `error` says which and why
};

struct PlaybackStatus {
    PlaybackState state = PlaybackState::Idle;
    std::string udn;
    std::string name;             // the renderer's friendly name
    std::string address;          // the renderer's IPv4 address
    std::string transportState;   // last AVTransport state seen ("PLAYING", ...)
    std::string url;              // what it was told to play
    std::string profile;          // the profile its description chose for the push
    std::string note;             // something the user should know (default form sent, ...)
    std::string error;            // why it failed or ended
    bool volumeAvailable = false; // RenderingControl answered GetVolume
    int volume = 0;               // 0..100
    bool muted = false;
};

// What to send a renderer: the URL, its DIDL-Lite metadata, and what to tell the user.
struct PushPlan {
    std::string url;
    std::string metadata;
    std::string protocolInfo;
    std::string profile;
    std::string note;    // non-empty: said to the user (e.g. no form matched its sink list)
    std::string refusal; // non-empty: nothing is sent, the push fails with this reason
};
// Chooses the plan from the renderer and the Sink list of its GetProtocolInfo (empty when
// it has no ConnectionManager or did not answer). Pure; called on the UPnP thread.
using PushPlanner = std::function<PushPlan(const RendererInfo&, const std::string& sinkList)>;

// Called on the UPnP thread, never with a lock of ours held; must not block.
class IRendererListener {
public:
    virtual ~IRendererListener() = default;
    virtual void OnRenderersChanged(const std::vector<RendererInfo>& renderers) = 0;
    virtual void OnPlaybackChanged(const PlaybackStatus& status) = 0;
};

// Every method may be called from any thread; the work is queued to the UPnP thread.
class IRendererControl {
public:
    // Stops the playback it started (bounded wait) and forgets every renderer.
    virtual ~IRendererControl() = default;

    virtual std::vector<RendererInfo> Renderers() const = 0;
    virtual PlaybackStatus Playback() const = 0;
    virtual void AddListener(IRendererListener* listener) = 0;
    // After it returns the listener is not called again (safe from within a call).
    virtual void RemoveListener(IRendererListener* listener) = 0;
    // Sends a new search; renderers that answer appear.
    virtual void SearchAgain() = 0;
    // Starts playing on the renderer `udn` (stopping the one playing before); false when no
    // such renderer is known. The outcome arrives as OnPlaybackChanged.
    virtual bool PlayOn(const std::string& udn) = 0;
    // Stops the renderer Orvella plays on, if any.
    virtual void Stop() = 0;
    virtual void SetVolume(int percent) = 0; // 0..100
    virtual void SetMute(bool muted) = 0;
};

// A control point on the device host's own UPnP context and thread. Null when `host` is
// not the GUPnP device host. The host must outlive the result.
std::unique_ptr<IRendererControl> CreateRendererControl(IUPnPRegistrar& host, PushPlanner planner);

// The renderer `nameOrUdn` names: its UDN (with or without "uuid:"), else its friendly name
// (case-insensitive); null when none, or when the name is shared by several.
const RendererInfo* FindRenderer(const std::vector<RendererInfo>& renderers,
                                 const std::string& nameOrUdn);
// "A (model), B (model)" for messages; "none" when empty.
std::string RendererList(const std::vector<RendererInfo>& renderers);
// The TransportState of instance 0 in an AVTransport LastChange event; empty when it has none.
std::string TransportStateOfLastChange(const std::string& lastChange);
// True when `url` is http:// with the host `address` (an IPv4 literal, any port).
bool UrlHostIs(const std::string& url, const std::string& address);
