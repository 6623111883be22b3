#pragma once

#include "config/DlnaLabels.h"
#include "platform/upnp/RendererControl.h"

#include <cstdint>
#include <string>
#include <vector>

class CConfig;

// What Orvella hands a renderer it is asked to play on: which live form, at which URL, with
// which DIDL-Lite. Pure, except PlanLivePush, which reads the settings.

// How well a renderer's sink list takes a label: 0 not at all; 1 by a wildcard MIME, by
// another name of our MIME (audio/x-wav for audio/wav), or by our MIME under another DLNA
// profile name; 2 by our MIME with no profile name; 3 by our
// MIME and our DLNA profile name.
int SinkMatch(const DlnaLabel& label, const std::string& sinkList);

struct FormChoice {
    size_t index = 0; // into the offered forms; 0 (the default) when none matched
    bool matched = false;
};
// The best-matching of `forms` (in order of preference: a tie goes to the earlier one).
FormChoice ChooseLiveForm(const std::vector<DlnaLabel>& forms, const std::string& sinkList);

// What a sink list says about the renderer: it takes video when it lists a video type or
// takes any type ("*"); it is a speaker (sound only) when it lists sound types and nothing
// that takes video. An empty list (no ConnectionManager, no answer) says neither.
bool SinkTakesVideo(const std::string& sinkList);
bool SinkTakesSoundOnly(const std::string& sinkList);

// The item a push offers, as the ContentDirectory lists it.
struct PushItem {
    std::string id;
    std::string title;
    std::string itemClass;
    std::string duration; // of its res; empty: none
};
// The Display item (id 1, a video item) and the Sound item (id 2, a music track with the
// long duration that keeps receivers from treating it as a track that ends), for `user`
// (the login name; the bare item name when empty).
PushItem DisplayPushItem(const std::string& user);
PushItem SoundPushItem(const std::string& user);

// A DIDL-Lite document with the one item and its one res.
std::string PushDidl(const PushItem& item, const std::string& url, const std::string& protocolInfo);

// The plan for `renderer`: the profile its "manufacturer model" text picks from the
// settings' agents (as a User-Agent would); then for a speaker (SinkTakesSoundOnly) the
// Sound item's forms in the profile's order, else the Display item's forms (the profile's
// packet size first, then the other; its sound codec); the one the sink list takes best, and
// its URL on our address that faces the renderer at `port`. A speaker while Use Audio is off
// is refused: there is no sound to send it.
PushPlan PlanLivePush(CConfig& config, const RendererInfo& renderer, const std::string& sinkList,
                      uint16_t port, const std::string& user);
