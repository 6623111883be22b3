#include "config/DlnaLabels.h"

namespace {

// DLNA's standard-definition ceiling: wider than 720 or taller than 576 is HD.
constexpr uint32_t kSdMaxWidth = 720;
constexpr uint32_t kSdMaxHeight = 576;

} // namespace

std::string DlnaLabel::ProtocolInfo() const {
    return "http-get:*:" + mime + ":" + fourthField;
}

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
    label.mime = packetSize == kPacketSize192 ? "video/vnd.dlna.mpeg-tts" : "video/mpeg";
    if (profile.dlna == 0) {
        label.fourthField = "*";
        return label;
    }
    const std::string pn =
        profile.pn[0] != '\0'
            ? std::string(profile.pn)
            : LiveVideoProfileName(packetSize, profile.audiocodec == kAudioCodecAc3, width, height);
    label.fourthField =
        "DLNA.ORG_PN=" + pn + ";DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" + kLiveDlnaFlags;
    return label;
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
    return 0;
}
