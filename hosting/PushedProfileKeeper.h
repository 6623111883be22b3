#pragma once

#include "platform/upnp/RendererControl.h"

#include <string>

class CConfig;

// Keeps the profile a push chose for a renderer only while that push lasts: when the
// playback ends (stopped, failed, or the renderer left), the renderer's later requests go by
// their User-Agent again; so does the one played on before, when a push to another renderer
// replaces it. The push itself remembers the profile (in the planner), so this only forgets.
//
// Threads: called on the UPnP thread only, like every renderer listener; `playing_` is that
// thread's. The settings' table is guarded by the settings.
class PushedProfileKeeper final : public IRendererListener {
public:
    explicit PushedProfileKeeper(CConfig& config) : config_(config) {}

    void OnRenderersChanged(const std::vector<RendererInfo>& renderers) override;
    void OnPlaybackChanged(const PlaybackStatus& status) override;

private:
    CConfig& config_;
    std::string playing_; // the address of the renderer being played on; empty: none
};
