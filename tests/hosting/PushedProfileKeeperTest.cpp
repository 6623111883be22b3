// A pushed renderer's profile lasts as long as the push: forgotten when it ends, and for the
// renderer played on before when a push to another replaces it.

#include "hosting/PushedProfileKeeper.h"
#include "config/CConfig.h"

#include <gtest/gtest.h>

namespace {

PlaybackStatus Status(PlaybackState state, const std::string& address) {
    PlaybackStatus s;
    s.state = state;
    s.address = address;
    return s;
}

TEST(PushedProfileKeeper, ForgetsWhenThePushEndsOrMovesOn) {
    CConfig config(CreateRealMachine(), "/nonexistent/", "/nonexistent/", "/nonexistent/", "/x");
    PushedProfileKeeper keeper(config);
    struct Step {
        PlaybackState state;
        const char* address;
        const char* remember; // the planner's entry for `address` before the step; "" none
        const char* kodi;     // what stays remembered for 10.0.0.1 and 10.0.0.2 after it
        const char* other;
    };
    const Step steps[] = {
        {PlaybackState::Starting, "10.0.0.1", "Kodi", "Kodi", ""},
        {PlaybackState::Playing, "10.0.0.1", "", "Kodi", ""},
        // A push to another renderer replaces it: the first is forgotten.
        {PlaybackState::Starting, "10.0.0.2", "Samsung", "", "Samsung"},
        {PlaybackState::Playing, "10.0.0.2", "", "", "Samsung"},
        {PlaybackState::Ended, "10.0.0.2", "", "", ""},
        {PlaybackState::Starting, "10.0.0.1", "Kodi", "Kodi", ""},
        {PlaybackState::Failed, "10.0.0.1", "", "", ""},
        {PlaybackState::Starting, "10.0.0.2", "Samsung", "", "Samsung"},
        {PlaybackState::Idle, "10.0.0.2", "", "", ""},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        keeper.OnPlaybackChanged(Status(step.state, step.address));
        if (*step.remember != '\0') {
            config.RememberPushedProfile(step.address, step.remember);
        }
        EXPECT_EQ(config.PushedProfile("10.0.0.1"), step.kodi);
        EXPECT_EQ(config.PushedProfile("10.0.0.2"), step.other);
    }
}

} // namespace
