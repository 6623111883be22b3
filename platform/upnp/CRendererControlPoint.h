#pragma once

#include "platform/upnp/RendererControl.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CUPnPDeviceHost;
class GlibThread;

// The control point for media renderers, on the device host's GUPnP context.
//
// Threads: the GLib state (`glib_`) lives on the host's "ov-upnp" thread and is touched
// only there; public methods queue work to it. `mutex_` guards the snapshots that
// Renderers() and Playback() hand out; it is never held while a listener runs. Listeners
// are called on "ov-upnp" only, so RemoveListener, run there, waits out any call.
// The host must outlive this object; the destructor stops a playback it started (waiting
// a bounded time for the renderer's answer) before letting go of the library objects.
class CRendererControlPoint final : public IRendererControl {
public:
    // Null when the library refused to make a control point.
    static std::unique_ptr<CRendererControlPoint> Start(CUPnPDeviceHost& host, PushPlanner planner);
    ~CRendererControlPoint() override;
    CRendererControlPoint(const CRendererControlPoint&) = delete;
    CRendererControlPoint& operator=(const CRendererControlPoint&) = delete;

    std::vector<RendererInfo> Renderers() const override;
    PlaybackStatus Playback() const override;
    void AddListener(IRendererListener* listener) override;
    void RemoveListener(IRendererListener* listener) override;
    void SearchAgain() override;
    bool PlayOn(const std::string& udn) override;
    void Stop() override;
    void SetVolume(int percent) override;
    void SetMute(bool muted) override;

    struct Glib; // the GLib thread's state

private:
    CRendererControlPoint(CUPnPDeviceHost& host, PushPlanner planner);

    // From the GLib thread: new snapshots, then the listeners (outside the lock).
    void PublishRenderers(std::vector<RendererInfo> renderers);
    void PublishPlayback(const PlaybackStatus& status);

    CUPnPDeviceHost& host_;
    GlibThread& loop_;
    const PushPlanner planner_;
    std::unique_ptr<Glib> glib_;

    mutable std::mutex mutex_;
    std::vector<RendererInfo> renderers_;
    PlaybackStatus playback_;

    friend struct Glib;
};
