#pragma once

#include "config/DlnaLabels.h"
#include "platform/upnp/RendererControl.h"

#include <cstdint>
#include <string>
#include <vector>

class CConfig;

// What Orvella hands a renderer it is asked to play on: which live form, at which URL, with
// which DIDL-Lite. Pure, except PlanLivePush, which reads the settings.

// How well a renderer's sink list takes a label: 0 not at all; 1 by a wildcard MIME, or by
// our MIME under another DLNA profile name; 2 by our MIME with no profile name; 3 by our
// MIME and our DLNA profile name.
int SinkMatch(const DlnaLabel& label, const std::string& sinkList);

struct FormChoice {
    size_t index = 0; // into the offered forms; 0 (the default) when none matched
    bool matched = false;
};
// The best-matching of `forms` (in order of preference: a tie goes to the earlier one).
FormChoice ChooseLiveForm(const std::vector<DlnaLabel>& forms, const std::string& sinkList);

// A DIDL-Lite document with the one video item: title, class object.item.videoItem, one res.
std::string PushDidl(const std::string& title, const std::string& url,
                     const std::string& protocolInfo);

// The plan for `renderer`: the profile its "manufacturer model" text picks from the
// settings' agents (as a User-Agent would), the profile's forms in its order (its packet
// size first, then the other; its sound codec), the one the sink list takes best, and its
// URL on our address that faces the renderer at `port`.
PushPlan PlanLivePush(CConfig& config, const RendererInfo& renderer, const std::string& sinkList,
                      uint16_t port, const std::string& title);
