/*
 * Forgets a renderer's pushed profile when its playback leaves Starting or Playing, or when
 * playback moves to another address.
 */
#include "hosting/PushedProfileKeeper.h"

#include "config/CConfig.h"

void PushedProfileKeeper::OnRenderersChanged(const std::vector<RendererInfo>& /*renderers*/) {}

void PushedProfileKeeper::OnPlaybackChanged(const PlaybackStatus& status) {
    const bool active =
        status.state == PlaybackState::Starting || status.state == PlaybackState::Playing;
    if (!playing_.empty() && (!active || status.address != playing_)) {
        config_.ForgetPushedProfile(playing_);
    }
    // Covers a renderer whose playback ended without ever being recorded in playing_.
    if (!active && !status.address.empty()) {
        config_.ForgetPushedProfile(status.address);
    }
    playing_ = active ? status.address : std::string();
}
