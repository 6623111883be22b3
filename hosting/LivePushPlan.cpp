#include "hosting/LivePushPlan.h"

#include "config/CConfig.h"

#include <pugixml.hpp>

#include <sstream>
#include <string_view>

namespace {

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
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// One sink entry "protocol:network:mime:fourth" against our label.
int EntryMatch(const DlnaLabel& label, std::string_view entry) {
    std::string_view fields[4];
    for (int i = 0; i < 3; ++i) {
        const size_t colon = entry.find(':');
        if (colon == std::string_view::npos) {
            return 0;
        }
        fields[i] = entry.substr(0, colon);
        entry.remove_prefix(colon + 1);
    }
    fields[3] = entry;
    if (fields[0] != "http-get" && fields[0] != "*") {
        return 0;
    }
    const std::string_view mime = fields[2];
    if (mime == "*") {
        return 1;
    }
    if (!SameIgnoringCase(mime, label.mime)) {
        return 0;
    }
    const std::string_view theirs = ProfileName(fields[3]);
    if (theirs.empty()) {
        return 2;
    }
    const std::string_view ours = ProfileName(label.fourthField);
    return !ours.empty() && theirs == ours ? 3 : 1;
}

} // namespace

int SinkMatch(const DlnaLabel& label, const std::string& sinkList) {
    int best = 0;
    std::string_view rest(sinkList);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        best = std::max(best, EntryMatch(label, Trim(rest.substr(0, comma))));
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return best;
}

FormChoice ChooseLiveForm(const std::vector<DlnaLabel>& forms, const std::string& sinkList) {
    FormChoice choice;
    int best = 0;
    for (size_t i = 0; i < forms.size(); ++i) {
        const int score = SinkMatch(forms[i], sinkList);
        if (score > best) {
            best = score;
            choice.index = i;
            choice.matched = true;
        }
    }
    return choice;
}

std::string PushDidl(const std::string& title, const std::string& url,
                     const std::string& protocolInfo) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("DIDL-Lite");
    root.append_attribute("xmlns") = "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/";
    root.append_attribute("xmlns:dc") = "http://purl.org/dc/elements/1.1/";
    root.append_attribute("xmlns:upnp") = "urn:schemas-upnp-org:metadata-1-0/upnp/";
    root.append_attribute("xmlns:dlna") = "urn:schemas-dlna-org:metadata-1-0/";
    // The Display item as the ContentDirectory lists it.
    pugi::xml_node item = root.append_child("item");
    item.append_attribute("id") = "1";
    item.append_attribute("parentID") = "0";
    item.append_attribute("restricted") = "1";
    item.append_child("dc:title").text() = title.c_str();
    item.append_child("upnp:class").text() = "object.item.videoItem";
    pugi::xml_node res = item.append_child("res");
    res.append_attribute("protocolInfo") = protocolInfo.c_str();
    res.text() = url.c_str();
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

PushPlan PlanLivePush(CConfig& config, const RendererInfo& renderer, const std::string& sinkList,
                      uint16_t port, const std::string& title) {
    PushPlan plan;
    plan.profile = config.GetProfileName(renderer.AgentText().c_str());
    const DeviceProfile profile = config.GetDeviceProfile(plan.profile.c_str(), 0);
    uint32_t width = 0;
    uint32_t height = 0;
    config.GetMaxVideoSize(width, height);
    const uint32_t first = profile.packetsize == kPacketSize192 ? kPacketSize192 : kPacketSize188;
    const uint32_t second = first == kPacketSize192 ? kPacketSize188 : kPacketSize192;
    const std::vector<uint32_t> sizes{first, second};
    std::vector<DlnaLabel> forms;
    for (uint32_t size : sizes) {
        forms.push_back(LiveVideoLabel(profile, size, width, height));
    }
    FormChoice choice = ChooseLiveForm(forms, sinkList);
    if (!choice.matched) {
        plan.note = sinkList.empty()
                        ? "It did not list what it plays; Orvella sent its default form."
                        : "It lists none of Orvella's forms; Orvella sent its default form.";
    }
    plan.url = "http://" + renderer.localAddress + ":" + std::to_string(port) +
               LiveVideoPath(sizes[choice.index]);
    plan.protocolInfo = forms[choice.index].ProtocolInfo();
    plan.metadata = PushDidl(title, plan.url, plan.protocolInfo);
    return plan;
}
