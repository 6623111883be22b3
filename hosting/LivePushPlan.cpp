/*
 * Decides what to send a renderer when pushing the live stream. PlanLivePush looks up the
 * renderer's device profile, treats a sink list with audio but no video as a speaker, and builds
 * the candidate labels and URL paths in two parallel vectors. ChooseLiveForm scores each label
 * against the sink's HTTP entries from 0 to 3 and picks an index. The plan then takes the URL,
 * protocolInfo and DIDL-Lite metadata of that form.
 */
#include "hosting/LivePushPlan.h"

#include "config/CConfig.h"

#include <pugixml.hpp>

#include <algorithm>
#include <sstream>
#include <string_view>

namespace {

// Only space, tab, CR and LF are removed. That is enough for entries written as ",
// http-get:*:video/mpeg:*".
std::string_view Trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// The value of DLNA.ORG_PN in a fourth field; empty when it names none.
std::string_view ProfileName(std::string_view fourth) {
    constexpr std::string_view kKey = "DLNA.ORG_PN=";
    // The key is found anywhere in the field, and the value runs to the next ';' or to the end.
    // For example, "DLNA.ORG_PN=P1;DLNA.ORG_OP=01" gives "P1".
    const size_t at = fourth.find(kKey);
    if (at == std::string_view::npos) {
        return {};
    }
    std::string_view value = fourth.substr(at + kKey.size());
    return value.substr(0, value.find(';'));
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Only ASCII letters are folded.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The MIME and fourth field of a sink entry "protocol:network:mime:fourth" that can be
// fetched over HTTP; false for any other entry.
bool HttpEntry(std::string_view entry, std::string_view& mime, std::string_view& fourth) {
    std::string_view fields[3];
    // Exactly three colon-separated fields are cut off. Everything after the third colon, further
    // colons included, becomes the fourth field, and fewer than three colons rejects the entry.
    for (std::string_view& field : fields) {
        const size_t colon = entry.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        field = entry.substr(0, colon);
        entry.remove_prefix(colon + 1);
    }
    mime = fields[2];
    fourth = entry;
    // A "*" protocol counts as fetchable over HTTP.
    return fields[0] == "http-get" || fields[0] == "*";
}

// Calls `visit(mime, fourth)` for each HTTP entry of a sink list.
template <typename Visit> void ForEachHttpEntry(const std::string& sinkList, Visit visit) {
    std::string_view rest(sinkList);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view mime;
        std::string_view fourth;
        // With no comma, substr takes the rest of the list. Empty entries fail HttpEntry and are
        // skipped.
        if (HttpEntry(Trim(rest.substr(0, comma)), mime, fourth)) {
            visit(mime, fourth);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
}

bool StartsIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Other names renderers list for the types our sound forms are labelled with.
bool MimeAliases(std::string_view a, std::string_view b) {
    // Rows are padded with "" to a width of four. Empty names are skipped below, so they never
    // match anything.
    static constexpr std::string_view kGroups[][4] = {
        {"audio/wav", "audio/x-wav", "audio/wave", "audio/vnd.wave"},
        {"audio/flac", "audio/x-flac", "", ""},
        {"audio/mpeg", "audio/mp3", "audio/x-mp3", "audio/mpeg3"},
        {"audio/vnd.dlna.adts", "audio/aac", "audio/x-aac", "audio/aacp"},
    };
    for (const auto& group : kGroups) {
        bool hasA = false;
        bool hasB = false;
        for (std::string_view name : group) {
            hasA = hasA || (!name.empty() && SameIgnoringCase(name, a));
            hasB = hasB || (!name.empty() && SameIgnoringCase(name, b));
        }
        // Both names must sit in the same row. For example, "audio/x-wav" and "audio/wav" are
        // aliases, while "audio/wav" and "audio/flac" are not.
        if (hasA && hasB) {
            return true;
        }
    }
    return false;
}

// One sink entry against our label.
int EntryMatch(const DlnaLabel& label, std::string_view mime, std::string_view fourth) {
    // Scoring: 3 means same MIME and same profile name. 2 means same MIME with no profile named by
    // the sink. 1 means a wildcard MIME, an alias, or same MIME with a different profile or none
    // of ours. 0 means no match.
    if (mime == "*") {
        return 1;
    }
    if (!SameIgnoringCase(mime, label.mime)) {
        return MimeAliases(mime, label.mime) ? 1 : 0;
    }
    const std::string_view theirs = ProfileName(fourth);
    if (theirs.empty()) {
        return 2;
    }
    const std::string_view ours = ProfileName(label.fourthField);
    // Profile names are compared case-sensitively, unlike MIME types.
    return !ours.empty() && theirs == ours ? 3 : 1;
}

} // namespace

int SinkMatch(const DlnaLabel& label, const std::string& sinkList) {
    int best = 0;
    // The best entry decides the score, so an empty list or one with no HTTP entries scores 0.
    ForEachHttpEntry(sinkList, [&](std::string_view mime, std::string_view fourth) {
        best = std::max(best, EntryMatch(label, mime, fourth));
    });
    return best;
}

bool SinkTakesVideo(const std::string& sinkList) {
    bool video = false;
    ForEachHttpEntry(sinkList, [&](std::string_view mime, std::string_view) {
        // A "*" MIME counts as video, so a sink with wildcard entries is never treated as a
        // speaker.
        video = video || mime == "*" || StartsIgnoringCase(mime, "video/");
    });
    return video;
}

bool SinkTakesSoundOnly(const std::string& sinkList) {
    bool sound = false;
    ForEachHttpEntry(sinkList, [&](std::string_view mime, std::string_view) {
        sound = sound || StartsIgnoringCase(mime, "audio/");
    });
    // Both conditions are needed: a list naming audio/ and video/ types is not a speaker.
    return sound && !SinkTakesVideo(sinkList);
}

FormChoice ChooseLiveForm(const std::vector<DlnaLabel>& forms, const std::string& sinkList) {
    FormChoice choice;
    int best = 0;
    for (size_t i = 0; i < forms.size(); ++i) {
        const int score = SinkMatch(forms[i], sinkList);
        // A later form must score strictly higher to win, so ties keep the earlier form in the
        // profile's order. If every form scores 0, choice keeps its default index with matched
        // false.
        if (score > best) {
            best = score;
            choice.index = i;
            choice.matched = true;
        }
    }
    return choice;
}

PushItem DisplayPushItem(const std::string& user) {
    // The display item has id "1" and no duration. An empty user name gives the plain title.
    return {"1", user.empty() ? "Display" : user + "'s Display", "object.item.videoItem", ""};
}

PushItem SoundPushItem(const std::string& user) {
    return {"2", user.empty() ? "Sound" : user + "'s Sound", "object.item.audioItem.musicTrack",
            kSoundDuration};
}

std::string PushDidl(const PushItem& pushed, const std::string& url,
                     const std::string& protocolInfo) {
    // pugixml escapes the title, URL and protocolInfo when saving, so a user name containing '&'
    // or '<' stays well-formed XML.
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("DIDL-Lite");
    root.append_attribute("xmlns") = "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/";
    root.append_attribute("xmlns:dc") = "http://purl.org/dc/elements/1.1/";
    root.append_attribute("xmlns:upnp") = "urn:schemas-upnp-org:metadata-1-0/upnp/";
    root.append_attribute("xmlns:dlna") = "urn:schemas-dlna-org:metadata-1-0/";
    pugi::xml_node item = root.append_child("item");
    item.append_attribute("id") = pushed.id.c_str();
    item.append_attribute("parentID") = "0";
    item.append_attribute("restricted") = "1";
    item.append_child("dc:title").text() = pushed.title.c_str();
    item.append_child("upnp:class").text() = pushed.itemClass.c_str();
    pugi::xml_node res = item.append_child("res");
    res.append_attribute("protocolInfo") = protocolInfo.c_str();
    // Only the sound item carries a duration (kSoundDuration).
    if (!pushed.duration.empty()) {
        res.append_attribute("duration") = pushed.duration.c_str();
    }
    res.text() = url.c_str();
    std::ostringstream out;
    // No XML declaration is written, and no formatting is added.
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

PushPlan PlanLivePush(CConfig& config, const RendererInfo& renderer, const std::string& sinkList,
                      uint16_t port, const std::string& user) {
    PushPlan plan;
    // The renderer's agent text picks the settings profile. Its name is returned in the plan so
    // that the caller can answer the renderer's GETs with it.
    plan.profile = config.GetProfileName(renderer.AgentText().c_str());
    const DeviceProfile profile = config.GetDeviceProfile(plan.profile.c_str(), 0);
    std::vector<DlnaLabel> forms;
    std::vector<std::string> paths;
    const bool speaker = SinkTakesSoundOnly(sinkList);
    if (speaker) {
        if (!config.audio) {
            plan.refusal = "it plays only sound, and Use Audio is off";
            // An early return leaves url, protocolInfo and metadata empty. The caller remembers
            // the profile only when the refusal is empty.
            return plan;
        }
        for (size_t form : SoundLabelOrder(profile)) {
            forms.push_back(
                {SoundMime(form), LiveSoundFourthField(profile, kSoundLabels[form].pn)});
            paths.push_back(std::string(kSoundPathStem) + kSoundLabels[form].extension);
        }
    } else {
        // The picture the pipeline makes (the captured rectangle plus the profile's bars), as
        // the HTTP answer and the ContentDirectory label it: the metadata names the same
        // DLNA profile as the renderer's GET is then answered with.
        const Rect r = config.GetCaptureRect();
        // A negative capture size is clamped to 0 before the bars are added. For example, a
        // 1920x1080 rectangle with sidebar 0 and topbar 60 gives 1920x1200.
        const uint32_t width = static_cast<uint32_t>(std::max(r.Width(), 0)) + 2u * profile.sidebar;
        const uint32_t height =
            static_cast<uint32_t>(std::max(r.Height(), 0)) + 2u * profile.topbar;
        for (uint32_t size : LiveVideoForms(profile)) {
            forms.push_back(LiveVideoLabel(profile, size, width, height));
            paths.push_back(LiveVideoPath(size));
        }
    }
    const FormChoice choice = ChooseLiveForm(forms, sinkList);
    // The note only explains the fallback; the plan still uses the form at choice.index.
    if (!choice.matched) {
        plan.note = sinkList.empty()
                        ? "It did not list what it plays; Orvella sent its default form."
                        : "It lists none of Orvella's forms; Orvella sent its default form.";
    }
    plan.url = "http://" + renderer.localAddress + ":" + std::to_string(port) + paths[choice.index];
    plan.protocolInfo = forms[choice.index].ProtocolInfo();
    plan.metadata = PushDidl(speaker ? SoundPushItem(user) : DisplayPushItem(user), plan.url,
                             plan.protocolInfo);
    return plan;
}
