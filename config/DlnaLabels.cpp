/*
 * Builds the DLNA labels announced for live video, live sound and shared files. Each label pairs a
 * MIME type with a protocolInfo fourth field, shaped by the renderer's DeviceProfile: its dlna
 * switch, preferred packet size, audio codec, own pn and mime, and preferred sound form. Packet
 * sizes and sound forms also map to and from request paths, so an incoming GET can be matched to
 * the form a label offered.
 */
#include "config/DlnaLabels.h"

#include <algorithm>
#include <cstring>

namespace {

// DLNA's standard-definition ceiling: wider than 720 or taller than 576 is HD.
constexpr uint32_t kSdMaxWidth = 720;
constexpr uint32_t kSdMaxHeight = 576;

} // namespace

std::string DlnaLabel::ProtocolInfo() const {
    return "http-get:*:" + mime + ":" + fourthField;
}

// Example: 1920×1080 with AAC in 188-byte packets gives AVC_TS_MP_HD_AAC_MULT5_ISO; 720×576 with
// AC-3 in 192-byte packets gives AVC_TS_MP_SD_AC3_T.
std::string LiveVideoProfileName(uint32_t packetSize, bool ac3, uint32_t width, uint32_t height) {
    const bool hd = width > kSdMaxWidth || height > kSdMaxHeight;
    std::string name = hd ? "AVC_TS_MP_HD_" : "AVC_TS_MP_SD_";
    name += ac3 ? "AC3" : "AAC_MULT5";
    name += packetSize == kPacketSize192 ? "_T" : "_ISO";
    return name;
}

DlnaLabel LiveVideoLabel(const DeviceProfile& profile, uint32_t packetSize, uint32_t width,
                         uint32_t height) {
    DlnaLabel label;
    const bool form192 = packetSize == kPacketSize192;
    const std::string ownMime(profile.mime, strnlen(profile.mime, sizeof profile.mime));
    if (form192) {
        label.mime = kMime192;
    } else {
        // A profile's own mime is used only for the 188 form; when it is kMime192, which belongs
        // to the 192 form, or empty, kMime188 is used instead.
        label.mime = ownMime.empty() || ownMime == kMime192 ? kMime188 : ownMime;
    }
    if (profile.dlna == 0) {
        label.fourthField = "*";
        return label;
    }
    // The profile's own pn describes only the form it offers first; the other form gets a name
    // derived from picture size and codec.
    const bool firstForm = (profile.packetsize == kPacketSize192) == form192;
    const std::string ownPn(profile.pn, strnlen(profile.pn, sizeof profile.pn));
    const std::string pn =
        firstForm && !ownPn.empty()
            ? ownPn
            : LiveVideoProfileName(packetSize, profile.audiocodec == kAudioCodecAc3, width, height);
    label.fourthField =
        "DLNA.ORG_PN=" + pn + ";DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + kLiveDlnaFlags;
    return label;
}

std::array<uint32_t, 2> LiveVideoForms(const DeviceProfile& profile) {
    // Any packetsize other than 192 puts the 188 form first, so a zeroed profile offers 188 and
    // then 192.
    if (profile.packetsize == kPacketSize192) {
        return {kPacketSize192, kPacketSize188};
    }
    return {kPacketSize188, kPacketSize192};
}

std::string SharedFileFourthField(const DeviceProfile& profile) {
    if (profile.dlna == 0) {
        return "*";
    }
    // Shared files announce DLNA.ORG_OP=01 (byte seeking), where the live labels use 00.
    return "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";
}

std::string JpegProfileId(uint32_t width, uint32_t height) {
    struct Limit {
        uint32_t width;
        uint32_t height;
        const char* id;
    };
    static constexpr Limit kLimits[] = {{160, 160, "JPEG_TN"},
                                        {640, 480, "JPEG_SM"},
                                        {1024, 768, "JPEG_MED"},
                                        {4096, 4096, "JPEG_LRG"}};
    // The first class that both sides fit decides: 800×600 exceeds JPEG_SM's 640×480 and gives
    // JPEG_MED; a zero side, or one above 4096, gives no id.
    if (width == 0 || height == 0) {
        return {};
    }
    for (const Limit& limit : kLimits) {
        if (width <= limit.width && height <= limit.height) {
            return limit.id;
        }
    }
    return {};
}

const char* LiveVideoPath(uint32_t packetSize) {
    return packetSize == kPacketSize192 ? kDisplayPath192 : kDisplayPath188;
}

uint32_t LiveVideoPathForm(const std::string& path) {
    if (path == kDisplayPath188) {
        return kPacketSize188;
    }
    if (path == kDisplayPath192) {
        return kPacketSize192;
    }
    // 0 marks a path that is neither live form.
    return 0;
}

std::string LiveSoundFourthField(const DeviceProfile& profile, const std::string& pn) {
    if (profile.dlna == 0) {
        return "*";
    }
    // With an empty pn the PN part is left out and the field starts with OP.
    std::string field = pn.empty() ? std::string() : "DLNA.ORG_PN=" + pn + ";";
    return field + "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + kLiveDlnaFlags;
}

std::array<size_t, kSoundLabelCount> SoundLabelOrder(const DeviceProfile& profile) {
    const std::string first(profile.audiofirst,
                            strnlen(profile.audiofirst, sizeof profile.audiofirst));
    std::array<size_t, kSoundLabelCount> order{};
    size_t n = 0;
    // Adds the label with this key unless it is already present, so the preferred form appears
    // once even though the default order lists it again; an unknown or empty audiofirst adds
    // nothing. Example: audiofirst aac puts aac first, followed by the default order without it.
    const auto add = [&](const std::string& key) {
        for (size_t i = 0; i < kSoundLabelCount; ++i) {
            if (key == kSoundLabels[i].key &&
                std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), i) ==
                    order.begin() + static_cast<std::ptrdiff_t>(n)) {
                order[n++] = i;
            }
        }
    };
    add(first);
    for (const char* key : kSoundDefaultOrder) {
        add(key);
    }
    return order;
}

std::string SoundMime(size_t index) {
    std::string mime = kSoundLabels[index].mime;
    if (std::strcmp(kSoundLabels[index].key, "pcm") == 0) {
        // Only pcm carries rate and channel parameters: the fixed kSoundRate and two channels.
        mime += ";rate=" + std::to_string(kSoundRate) + ";channels=2";
    }
    return mime;
}

std::optional<size_t> SoundPathForm(const std::string& path) {
    for (size_t i = 0; i < kSoundLabelCount; ++i) {
        // A path matches when it is kSoundPathStem followed by a label's extension; otherwise the
        // result is nullopt.
        if (path == std::string(kSoundPathStem) + kSoundLabels[i].extension) {
            return i;
        }
    }
    return std::nullopt;
}
