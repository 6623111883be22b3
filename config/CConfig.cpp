#include "config/CConfig.h"

#include "config/AttributeReader.h"
#include "config/ConfigFile.h"
#include "platform/DebugOutput.h"
#include "platform/fs/Paths.h"
#include "platform/fs/WholeFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kMinNetSpeed = 50'000'000;
constexpr uint32_t kReprobeBelow = 54'000'000;
// A fetch on such a link looks again at most this often: a Wi-Fi link reads below the
// threshold all the time, and every fetch of every stream would otherwise walk /sys.
constexpr uint64_t kReprobeIntervalMs = 5000;
constexpr uint32_t kDefaultNetPercent = 12;
constexpr uint32_t kDefaultF = 400;
constexpr uint32_t kDefaultG = 3;
constexpr uint32_t kMaxWidth = 1920;
constexpr uint32_t kMaxHeight = 1080;

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

using configfile::AttributeValue;
using configfile::Form;
using SettingField = configfile::Field<CConfig>;
using ProfileField = configfile::Field<DeviceProfile>;

constexpr int64_t kUnsignedMax = 4'294'967'295;
constexpr int64_t kSignedMin = -2'147'483'648;
constexpr int64_t kSignedMax = 2'147'483'647;
// Letterbox bars leave at least one macroblock of picture inside the largest frame.
constexpr int64_t kMaxSideBar = (kMaxWidth - 16) / 2;
constexpr int64_t kMaxTopBar = (kMaxHeight - 16) / 2;
constexpr int64_t kMaxF = 1'000'000;  // cycles per pixel; past this the floor of 5 fps holds
constexpr int64_t kMaxG = 3600;       // seconds between key frames
constexpr int64_t kMinBitrate = 1000; // the H.264 encoder counts whole kbit/s
constexpr int64_t kMaxBitrate = 1'000'000'000;
constexpr int64_t kMinAudioBitrate = 8000;
constexpr int64_t kMaxAudioBitrate = 576'000; // the AAC encoder's stereo ceiling at 48 kHz
constexpr int64_t kVideoTypes[] = {1, 10};    // H.264, pass-through
constexpr int64_t kMuxTypes[] = {1, 4};       // transport stream, empty multiplexer
// The live response's length forms, in the order of their values.
constexpr const char* kLiveLengths[] = {"fixed", "none", "auto"};
static_assert(kLiveLengthFixed == 0 && kLiveLengthNone == 1 && kLiveLengthAuto == 2);
constexpr int64_t kPacketSizes[] = {kPacketSize188, kPacketSize192};
// The sound codecs of the live stream, in the order of their values.
constexpr const char* kAudioCodecs[] = {"aac", "ac3"};
static_assert(kAudioCodecAac == 0 && kAudioCodecAc3 == 1);
// The sound item's forms a profile may put first; "default" keeps the program's order.
constexpr const char* kSoundForms[] = {"default", "wav", "pcm", "mp3", "aac", "flac"};
constexpr int64_t kSampleRates[] = {8000,  11025, 12000, 16000, 22050, 24000,
                                    32000, 44100, 48000, 64000, 88200, 96000};
constexpr int64_t kSampleSizes[] = {8, 16, 24, 32};

template <std::atomic<bool> CConfig::*member> void StoreBool(CConfig& c, const AttributeValue& v) {
    (c.*member) = v.number != 0;
}
template <std::atomic<uint32_t> CConfig::*member>
void StoreUnsigned(CConfig& c, const AttributeValue& v) {
    (c.*member) = static_cast<uint32_t>(v.number);
}
void StoreAspect(CConfig& c, const AttributeValue& v) {
    c.aspectratio = configfile::AspectFromMode(static_cast<int32_t>(v.number));
}
void StoreVersionUrl(CConfig& c, const AttributeValue& v) {
    c.versionurl = v.text;
}
void StoreLastTv(CConfig& c, const AttributeValue& v) {
    if (!v.text.empty() && !c.SetLastTv(v.text)) {
        DebugOutput("Settings: lasttv is not a device UDN; no last TV\n");
    }
}

// The settings outside the profiles, in the file's reading order: element, attribute, form,
// the values the program runs with, and the field they go to.
// clang-format off
const SettingField kSettingFields[] = {
    {"App", "showoptions", Form::Bool, 0, 1, {}, 0, StoreBool<&CConfig::showoptions>},
    {"App", "startup", Form::Bool, 0, 1, {}, 0, StoreBool<&CConfig::startup>},
    {"App", "aero", Form::Bool, 0, 1, {}, 0, StoreBool<&CConfig::aero>},
    {"Display", "full", Form::Bool, 0, 1, {}, 0, StoreBool<&CConfig::full>},
    {"Display", "scalewidth", Form::Unsigned, 0, kMaxSideBar, {}, 0, StoreUnsigned<&CConfig::scalewidth>},
    {"Display", "scaleheight", Form::Unsigned, 0, kMaxTopBar, {}, 0, StoreUnsigned<&CConfig::scaleheight>},
    {"Display", "aspectratiomode", Form::Signed, kSignedMin, kSignedMax, {}, 0, StoreAspect},
    {"Display", "scale", Form::Bool, 0, 1, {}, 0, StoreBool<&CConfig::scale>},
    {"Display", "tv", Form::Bool, 0, 1, {}, 0, StoreBool<&CConfig::tv>},
    {"Display", "layered", Form::Bool, 0, 1, {}, 0, StoreBool<&CConfig::layered>},
    {"Stream", "video", Form::Bool, 0, 1, {}, 0, StoreBool<&CConfig::video>},
    {"Stream", "audio", Form::Bool, 0, 1, {}, 0, StoreBool<&CConfig::audio>},
    {"Stream", "f", Form::Unsigned, 1, kMaxF, {}, 0, StoreUnsigned<&CConfig::f>},
    {"Stream", "g", Form::Unsigned, 0, kMaxG, {}, 0, StoreUnsigned<&CConfig::g>},
    {"Stream", "net", Form::Bool, 0, 1, {}, 0, StoreBool<&CConfig::net>},
    {"Stream", "cpu1", Form::Unsigned, 0, 100, {}, 0, StoreUnsigned<&CConfig::cpu1>},
    {"Stream", "cpu2", Form::Unsigned, 0, 100, {}, 0, StoreUnsigned<&CConfig::cpu2>},
    {"Server", "port", Form::Unsigned, 0, 65535, {}, 0, StoreUnsigned<&CConfig::port>}, // 0: any free port
    {"Server", "scaninterval", Form::Unsigned, 0, kUnsignedMax, {}, 0, StoreUnsigned<&CConfig::scaninterval>},
    {"Server", "scannetwork", Form::Unsigned, 0, kUnsignedMax, {}, 0, StoreUnsigned<&CConfig::scannetwork>},
    {"Server", "versionurl", Form::Text, 0, 0, {}, 0, StoreVersionUrl},
};
// clang-format on

// Rows that may be left out: an absent one stores 0.
// clang-format off
const SettingField kOptionalSettingFields[] = {
    // Live streams at once; 0: what the machine sustains (the HTTP server derives it).
    {"Server", "maxlivestreams", Form::Unsigned, 0, CConfig::kMaxLiveStreamsLimit, {}, 0, StoreUnsigned<&CConfig::maxlivestreams>},
    // Seconds a live pipeline stays warm after its last viewer left.
    {"Server", "linger", Form::Unsigned, 0, CConfig::kMaxLingerSeconds, {}, 0, StoreUnsigned<&CConfig::linger>, {}, "10"},
    // Play on the last TV at start, and that TV's UDN.
    {"App", "playonlast", Form::Bool, 0, 1, {}, 0, StoreBool<&CConfig::playonlast>},
    {"App", "lasttv", Form::Text, 0, 0, {}, CConfig::kMaxUdnLength + 1, StoreLastTv},
};
// clang-format on

using P = DeviceProfile;
template <auto member> void Number(DeviceProfile& p, const AttributeValue& v) {
    using T = std::remove_reference_t<decltype(p.*member)>;
    p.*member = static_cast<T>(v.number);
}
// The reader has checked that the text fits the field with its terminating zero.
template <size_t N, char (DeviceProfile::*member)[N]>
void Text(DeviceProfile& p, const AttributeValue& v) {
    std::memcpy(p.*member, v.text.c_str(), v.text.size() + 1);
}
void SoundFirst(DeviceProfile& p, const AttributeValue& v) {
    const std::string form = v.number == 0 ? std::string() : v.text;
    static_assert(sizeof P::audiofirst > 4);
    std::memcpy(p.audiofirst, form.c_str(), form.size() + 1);
}

// One profile: <Device name> and the attributes of its first <source>, <video>, <audio>,
// <mux> and <http> children. The source values and the audio type are required but
// replaced at every fetch, so any number does.
// clang-format off
const ProfileField kProfileFields[] = {
    {nullptr, "name", Form::Text, 0, 0, {}, sizeof P::name, Text<sizeof P::name, &P::name>},
    {"source", "interval", Form::Unsigned, 0, kUnsignedMax, {}, 0, Number<&P::interval>},
    {"source", "queuesize", Form::Unsigned, 0, kUnsignedMax, {}, 0, Number<&P::queuesize>},
    {"source", "sidebar", Form::Unsigned, 0, kUnsignedMax, {}, 0, Number<&P::sidebar>},
    {"source", "topbar", Form::Unsigned, 0, kUnsignedMax, {}, 0, Number<&P::topbar>},
    {"video", "type", Form::Signed, 0, 0, kVideoTypes, 0, Number<&P::videotype>},
    {"video", "bitrate", Form::Unsigned, kMinBitrate, kMaxBitrate, {}, 0, Number<&P::bitrate>},
    {"video", "highbitrate", Form::Unsigned, kMinBitrate, kMaxBitrate, {}, 0, Number<&P::highbitrate>},
    {"video", "lowbitrate", Form::Unsigned, kMinBitrate, kMaxBitrate, {}, 0, Number<&P::lowbitrate>},
    {"video", "iptvbitrate", Form::Unsigned, kMinBitrate, kMaxBitrate, {}, 0, Number<&P::iptvbitrate>},
    {"audio", "type", Form::Signed, kSignedMin, kSignedMax, {}, 0, Number<&P::audiotype>},
    {"audio", "bitrate", Form::Unsigned, kMinAudioBitrate, kMaxAudioBitrate, {}, 0, Number<&P::audiobitrate>},
    {"audio", "samplerate", Form::Unsigned, 0, 0, kSampleRates, 0, Number<&P::samplerate>},
    {"audio", "samplesize", Form::Unsigned, 0, 0, kSampleSizes, 0, Number<&P::samplesize>},
    {"mux", "type", Form::Unsigned, 0, 0, kMuxTypes, 0, Number<&P::muxtype>},
    {"http", "agent", Form::Text, 0, 0, {}, sizeof P::agent, Text<sizeof P::agent, &P::agent>},
    {"http", "mime", Form::Text, 0, 0, {}, sizeof P::mime, Text<sizeof P::mime, &P::mime>},
    // Without one, the live answer carries no length and is framed as the request allows.
    {"http", "length", Form::Word, 0, 0, {}, 0, Number<&P::livelength>, kLiveLengths, "auto"},
    // What the renderer is told, and in which form it gets the stream first. Files from
    // before these have none of them: DLNA fields on, plain packets, AAC.
    {"http", "dlna", Form::Bool, 0, 1, {}, 0, Number<&P::dlna>, {}, "1"},
    {"http", "dlnaheaders", Form::Bool, 0, 1, {}, 0, Number<&P::dlnaheaders>, {}, "0"},
    {"http", "pn", Form::Text, 0, 0, {}, sizeof P::pn, Text<sizeof P::pn, &P::pn>, {}, ""},
    {"http", "form", Form::Unsigned, 0, 0, kPacketSizes, 0, Number<&P::packetsize>, {}, "188"},
    {"audio", "codec", Form::Word, 0, 0, {}, 0, Number<&P::audiocodec>, kAudioCodecs, "aac"},
    {"audio", "first", Form::Word, 0, 0, {}, 0, SoundFirst, kSoundForms, "default"},
};
// clang-format on

constexpr const char* kDefaultAgent = "Default";
constexpr char kAgentSeparator = '|';

pugi::xml_node FirstAnywhere(const pugi::xml_document& doc, const char* name) {
    return doc.find_node([name](pugi::xml_node n) {
        return n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0;
    });
}

// The first element of each name the table uses, found once.
pugi::xml_node ElementOf(const pugi::xml_document& doc, const char* name,
                         std::map<std::string, pugi::xml_node>& found,
                         configfile::AttributeReader& r) {
    auto it = found.find(name);
    if (it == found.end()) {
        it = found.emplace(name, FirstAnywhere(doc, name)).first;
    }
    return r.Require(it->second, name);
}

// Reads every row of kSettingFields; returns the <Server> element.
pugi::xml_node ReadSettings(const pugi::xml_document& doc, configfile::AttributeReader& r,
                            std::vector<std::pair<const SettingField*, AttributeValue>>& out) {
    std::map<std::string, pugi::xml_node> found;
    for (const SettingField& field : kSettingFields) {
        AttributeValue value;
        if (r.Read(ElementOf(doc, field.element, found, r), field, value)) {
            out.emplace_back(&field, std::move(value));
        }
    }
    for (const SettingField& field : kOptionalSettingFields) {
        const pugi::xml_node node = ElementOf(doc, field.element, found, r);
        AttributeValue value;
        // Left out: 0, or the row's own value for an absent attribute.
        if (node && ((!node.attribute(field.attribute) && field.absent == nullptr) ||
                     r.Read(node, field, value))) {
            out.emplace_back(&field, std::move(value));
        }
    }
    return r.Ok() ? found["Server"] : pugi::xml_node();
}

// The <Type> children of <Server>: extension → MIME type, a later one replacing an earlier.
std::map<std::string, std::string> ReadTypes(pugi::xml_node server,
                                             configfile::AttributeReader& r) {
    static const configfile::Field<std::string> kMime{"Type", "mime", Form::Text};
    static const configfile::Field<std::string> kExt{"Type", "ext", Form::Text};
    std::map<std::string, std::string> mimes;
    for (pugi::xml_node type : server.children("Type")) {
        AttributeValue mime;
        AttributeValue ext;
        if (r.Read(type, kMime, mime) && r.Read(type, kExt, ext)) {
            mimes[ext.text] = mime.text;
        }
    }
    return mimes;
}

struct LoadedProfiles {
    std::map<std::string, DeviceProfile> profiles;
    std::map<std::string, std::string> agents;
};

// Every <Device> in document order; a repeated name replaces the earlier profile and a
// repeated agent points to the later one.
LoadedProfiles ReadProfiles(const pugi::xml_document& doc, configfile::AttributeReader& r) {
    LoadedProfiles out;
    // XPath node sets come back in document order.
    for (const pugi::xpath_node& x : doc.select_nodes("//Device")) {
        const pugi::xml_node device = x.node();
        DeviceProfile p{};
        for (const ProfileField& field : kProfileFields) {
            const pugi::xml_node node = field.element == nullptr
                                            ? device
                                            : r.Require(device.child(field.element), field.element);
            AttributeValue value;
            if (!r.Read(node, field, value)) {
                return out;
            }
            field.store(p, value);
        }
        out.profiles[p.name] = p;
        // "A|B" names alternatives (one family of devices that call themselves differently),
        // each matched as if it were the profile's only agent.
        const std::string agents(p.agent);
        if (agents.find(kAgentSeparator) == std::string::npos) {
            out.agents[agents] = p.name;
            continue;
        }
        size_t from = 0;
        while (from <= agents.size()) {
            size_t to = agents.find(kAgentSeparator, from);
            if (to == std::string::npos) {
                to = agents.size();
            }
            const std::string alternative = agents.substr(from, to - from);
            if (alternative.empty()) {
                r.Fail(device.child("http"), "the \"agent\" of <http> names an empty "
                                             "alternative: \"" +
                                                 agents +
                                                 "\" (write TEXT|TEXT, each part not empty)");
                return out;
            }
            out.agents[alternative] = p.name;
            from = to + 1;
        }
    }
    return out;
}

// Whitespace-only text is kept too, so a save reproduces the file's own layout.
constexpr unsigned kParseOptions = pugi::parse_full | pugi::parse_ws_pcdata;

} // namespace

CConfig::CConfig()
    : CConfig(CreateRealMachine(), UserConfigFolder(), DataFolder(), AutostartFolder(),
              ExecutablePath()) {
    Load();
}

CConfig::CConfig(std::unique_ptr<IMachine> machine, std::string appdata, std::string common,
                 std::string autostartFolder, std::string executable)
    : appdatafolder(std::move(appdata)), commonfolder(std::move(common)),
      machine_(std::move(machine)), autostartFolder_(std::move(autostartFolder)),
      executable_(std::move(executable)) {}

CConfig::~CConfig() = default;

void CConfig::MeasureScreen() {
    const DesktopSize size = machine_->GetDesktopSize();
    SetScreenSize(size.width, size.height);
}

bool CConfig::SetScreenSize(int width, int height) {
    const DesktopSize size{width, height};
    Rect r{0, 0, size.width, size.height};
    screenpixels = static_cast<uint32_t>(std::max(0, size.width)) *
                   static_cast<uint32_t>(std::max(0, size.height));
    if (r.Width() % 16 != 0) {
        r.right = r.right - (r.right % 16) + 16;
    }
    if (r.Height() % 16 != 0) {
        r.bottom = r.bottom - (r.bottom % 16) + 16;
    }
    std::lock_guard lock(mutex_);
    const bool changed = !(screenrect_ == r);
    screenrect_ = r;
    return changed;
}

void CConfig::MeasureProcessor() {
    cpukhz = machine_->ProcessorCount() * machine_->ProcessorMHz() * 1000u;
    f = kDefaultF;
    g = kDefaultG;
}

bool CConfig::EnsureUserFile(std::string& error) {
    const std::string path = FilePath();
    if (FileExists(path)) {
        return true;
    }
    // First start: put the installed default in place, as an installer would.
    const std::string source = commonfolder + kFileName;
    std::string readError;
    auto contents = ReadWholeFile(source, readError);
    if (!contents) {
        error = path + ": no settings file, and the installed default " + source +
                " cannot be read (" + readError + ")";
        return false;
    }
    if (!MakeFolders(appdatafolder)) {
        error = appdatafolder + ": cannot create the settings folder: " + std::strerror(errno);
        return false;
    }
    std::string writeError;
    if (!configfile::ReplaceFile(path, *contents, writeError)) {
        error = writeError;
        return false;
    }
    return true;
}

bool CConfig::Load() {
    loadError_.clear();
    loaded_ = false;
    MeasureScreen();
    MeasureProcessor();
    std::string error;
    if (!EnsureUserFile(error) || !LoadFile(error)) {
        loadError_ = error;
        DebugOutputF("Failed to load settings: %s\n", error.c_str());
        return false;
    }
    loaded_ = true;
    return true;
}

bool CConfig::LoadFile(std::string& error) {
    const std::string path = FilePath();
    std::string readError;
    const std::optional<std::string> text = ReadWholeFile(path, readError);
    if (!text) {
        error = path + ": cannot read: " + readError;
        return false;
    }
    if (!LoadText(*text, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool CConfig::LoadText(const std::string& text, std::string& error) {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), kParseOptions);
    if (!parsed) {
        error = "line " + std::to_string(configfile::LineOf(text, parsed.offset)) +
                ": not valid XML: " + parsed.description();
        return false;
    }
    // Everything is read and checked before anything is applied: a file that fails leaves
    // the settings as they were.
    configfile::AttributeReader r(text, error);
    std::vector<std::pair<const SettingField*, AttributeValue>> settings;
    pugi::xml_node server = ReadSettings(doc, r, settings);
    std::map<std::string, std::string> mimes = ReadTypes(server, r);
    LoadedProfiles loaded = ReadProfiles(doc, r);
    AccessSettings access;
    if (r.Ok()) {
        configfile::ReadAccess(doc, r, access);
    }
    if (r.Ok() && loaded.agents.count(kDefaultAgent) == 0) {
        r.Fail(pugi::xml_node(), std::string("no <Device> has the agent \"") + kDefaultAgent +
                                     "\", which serves every renderer no other profile names");
    }
    if (!r.Ok()) {
        return false;
    }
    for (const auto& [field, value] : settings) {
        field->store(*this, value);
    }
    ComputeFrameRate(0);
    {
        std::lock_guard lock(mutex_);
        extmime_ = std::move(mimes);
        profiles_ = std::move(loaded.profiles);
        agentprofile_ = std::move(loaded.agents);
        access_ = std::move(access);
    }
    ProbeNetworkSpeed();
    return true;
}

bool CConfig::Save() {
    saveError_.clear();
    const std::string path = FilePath();
    if (!loaded_) {
        // Writing back choices that never came from the file would overwrite the user's
        // values with defaults; the file stays as it is until it loads.
        saveError_ = path + ": not saved, the settings were not loaded from it" +
                     (loadError_.empty() ? std::string() : " (" + loadError_ + ")");
    } else if (std::optional<std::string> updated = WithChoices(path, saveError_)) {
        if (configfile::ReplaceFile(path, *updated, saveError_) && WriteAutostart(saveError_)) {
            return true;
        }
    }
    DebugOutputAtF(DebugLevel::Error, "Failed to save settings: %s\n", saveError_.c_str());
    return false;
}

AccessSettings CConfig::Access() {
    std::lock_guard lock(mutex_);
    return access_;
}

bool CConfig::SaveAccess(const AccessSettings& settings) {
    saveError_.clear();
    {
        std::lock_guard lock(mutex_);
        access_ = settings;
    }
    const std::string path = FilePath();
    std::string readError;
    if (!loaded_) {
        saveError_ = path + ": not saved, the settings were not loaded from it";
    } else if (std::optional<std::string> text = ReadWholeFile(path, readError); !text) {
        saveError_ = path + ": cannot read: " + readError;
    } else if (std::optional<std::string> updated =
                   configfile::WithAccess(*text, settings, saveError_)) {
        if (configfile::ReplaceFile(path, *updated, saveError_)) {
            return true;
        }
    } else {
        saveError_ = path + ": " + saveError_;
    }
    DebugOutputAtF(DebugLevel::Error, "Failed to save settings: %s\n", saveError_.c_str());
    return false;
}

std::optional<std::string> CConfig::WithChoices(const std::string& path, std::string& error) {
    std::string readError;
    std::optional<std::string> text = ReadWholeFile(path, readError);
    if (!text) {
        error = path + ": cannot read: " + readError;
        return std::nullopt;
    }
    pugi::xml_document doc;
    if (pugi::xml_parse_result parsed =
            doc.load_buffer(text->data(), text->size(), kParseOptions, pugi::encoding_utf8);
        !parsed) {
        error = path + ": not valid XML: " + parsed.description();
        return std::nullopt;
    }
    const pugi::xml_node app = FirstAnywhere(doc, "App");
    const pugi::xml_node display = FirstAnywhere(doc, "Display");
    const pugi::xml_node stream = FirstAnywhere(doc, "Stream");
    if (!app || !display || !stream) {
        error = path + ": the <App>, <Display> or <Stream> element is missing";
        return std::nullopt;
    }
    auto at = [](pugi::xml_node n) { return static_cast<size_t>(n.offset_debug()); };
    auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
    // Only the values of these attributes change; every other byte of the file stays as
    // the user (or the installer) wrote it.
    std::vector<configfile::AttributeEdit> changes = {
        {at(app), "showoptions", flag(showoptions)},
        {at(app), "startup", flag(startup)},
        {at(app), "aero", flag(aero)},
        {at(display), "full", flag(full)},
        {at(display), "aspectratiomode", configfile::ModeFromAspect(aspectratio)},
        {at(display), "scale", flag(scale)},
        {at(display), "tv", flag(tv)},
        {at(stream), "video", flag(video)},
        {at(stream), "audio", flag(audio)},
        {at(stream), "net", flag(net)},
    };
    // Optional ones only once used, so an untouched file keeps its shape.
    if (playonlast || app.attribute("playonlast")) {
        changes.push_back({at(app), "playonlast", flag(playonlast)});
    }
    if (const std::string tv = GetLastTv(); !tv.empty() || app.attribute("lasttv")) {
        changes.push_back({at(app), "lasttv", tv}); // IsValidUdn: needs no escaping
    }
    if (!configfile::EditAttributes(*text, changes, error)) {
        error = path + ": " + error;
        return std::nullopt;
    }
    // The file is only replaced by text that reads back.
    if (pugi::xml_document check;
        !check.load_buffer(text->data(), text->size(), kParseOptions, pugi::encoding_utf8)) {
        error = path + ": its layout cannot be kept while saving; it was left as it is";
        return std::nullopt;
    }
    return text;
}

bool CConfig::WriteAutostart(std::string& error) {
    const std::string entry = AutostartPath();
    if (!startup) {
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
            error = entry + ": cannot remove: " + std::strerror(errno);
            return false;
        }
        return true;
    }
    if (!MakeFolders(autostartFolder_)) {
        error = autostartFolder_ + ": cannot create: " + std::strerror(errno);
        return false;
    }
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Orvella\n"
                       "Comment=Share this screen and its sound with TVs and media players\n"
                       "Exec=" +
                       configfile::DesktopExecQuote(executable_) +
                       "\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n";
    return configfile::ReplaceFile(entry, text, error);
}

void CConfig::LimitCaptureSize() {
    std::lock_guard lock(mutex_);
    LimitCaptureSizeLocked();
}

void CConfig::LimitCaptureSizeLocked() {
    const bool isFull = full;
    const bool bars = scale;
    // 64 bits throughout: bars of any 32-bit size must neither overflow nor wrap.
    const int64_t sw = scalewidth;
    const int64_t sh = scaleheight;
    const Rect& r = isFull ? screenrect_ : selectrect_;
    int64_t width = r.Width();
    int64_t height = r.Height();
    if (bars) {
        width += 2 * sw;
        height += 2 * sh;
    }
    // Only ever lower a coordinate: a selection already inside the limit stays as chosen.
    // Bars too wide for the limit leave one macroblock of picture, never a negative one.
    constexpr int64_t kMinPicture = 16;
    if (height > kMaxHeight) {
        const int64_t limit = bars ? std::max<int64_t>(kMaxHeight - 2 * sh, kMinPicture)
                                   : static_cast<int64_t>(kMaxHeight);
        const auto bottom = static_cast<int32_t>(limit);
        screenrect_.bottom = std::min(screenrect_.bottom, bottom);
        selectrect_.bottom = std::min(selectrect_.bottom, bottom);
    }
    if (width > kMaxWidth) {
        const int64_t limit = bars ? std::max<int64_t>(kMaxWidth - 2 * sw, kMinPicture)
                                   : static_cast<int64_t>(kMaxWidth);
        const auto right = static_cast<int32_t>(limit);
        screenrect_.right = std::min(screenrect_.right, right);
        selectrect_.right = std::min(selectrect_.right, right);
    }
}

void CConfig::ComputeFrameRate(uint16_t level) {
    std::lock_guard lock(mutex_);
    ComputeFrameRateLocked(level);
}

void CConfig::ComputeFrameRateLocked(uint16_t level) {
    LimitCaptureSizeLocked();
    if (IsVideoOptimized()) {
        framerate = 30;
        return;
    }
    const Rect& r = (!full && video) ? selectrect_ : screenrect_;
    const double area =
        static_cast<double>(static_cast<uint32_t>(r.Width()) * static_cast<uint32_t>(r.Height()));
    const double quotient = static_cast<double>(static_cast<uint32_t>(cpukhz)) / area * 1000.0 /
                            static_cast<double>(static_cast<uint32_t>(f));
    // An empty area (or f of 0) gives an infinite or undefined quotient: no budget.
    uint32_t rate = 0;
    if (std::isfinite(quotient) && quotient > 0) {
        rate = quotient >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(quotient);
    }
    if (level > 1) {
        rate >>= 1;
    }
    framerate = std::clamp<uint32_t>(rate, 5, 30);
}

void CConfig::ProbeNetworkSpeed(bool resetShare) {
    lastProbeMs_ = machine_->MonotonicMs();
    uint32_t speed = kMinNetSpeed;
    if (resetShare) {
        netpercent = kDefaultNetPercent;
    }
    if (auto interfaces = machine_->NetworkInterfaces()) {
        for (const NetInterface& nic : *interfaces) {
            if ((nic.type == kIfTypeEthernet || nic.type == kIfTypeWireless) &&
                nic.operStatus == kIfOperStatusUp && nic.bytesSent != 0) {
                // Links past 4.29 Gbit/s count as the largest speed the field holds.
                const uint32_t bps = nic.speedBps > 0xFFFFFFFFull
                                         ? 0xFFFFFFFFu
                                         : static_cast<uint32_t>(nic.speedBps);
                speed = std::max(speed, bps);
            }
        }
    }
    netspeed = speed;
}

void CConfig::ApplyBitrateLimits(uint16_t level, DeviceProfile& profile) {
    if (IsVideoOptimized()) {
        profile.targetbitrate = profile.iptvbitrate;
        if (level != 0) {
            profile.targetbitrate = (6u - level) * (profile.iptvbitrate / 5u);
        }
    } else {
        profile.targetbitrate = profile.bitrate;
    }
    if (netspeed < kReprobeBelow && machine_->MonotonicMs() - lastProbeMs_ >= kReprobeIntervalMs) {
        // Looks again for a faster link, but keeps the share the streams have settled on:
        // resetting it here would undo every lowering by the rate rule on a slow or
        // unmeasurable link, the very case it exists for.
        ProbeNetworkSpeed(false);
    }
    profile.maxbitrate = profile.highbitrate;
    const uint64_t cap = static_cast<uint64_t>(netspeed) * netpercent / 100u;
    if (profile.highbitrate > cap) {
        profile.maxbitrate = static_cast<uint32_t>(cap);
        if (cap < profile.targetbitrate) {
            profile.targetbitrate = static_cast<uint32_t>(cap);
        }
    }
}

void CConfig::FillDerived(DeviceProfile& p, uint16_t level) {
    ApplyBitrateLimits(level, p);
    const bool optimized = IsVideoOptimized();
    const uint32_t rate = framerate;
    p.queuesize = optimized ? rate * 5 : rate;
    p.interval = (1000 / rate) / 10 * 10;
    p.fps = p.interval == 0 ? 0 : 1000 / p.interval;
    p.gop = static_cast<uint32_t>((optimized ? 0.5 : static_cast<double>(g)) * p.fps);
    p.sidebar = scale ? static_cast<uint32_t>(scalewidth) : 0;
    p.topbar = scale ? static_cast<uint32_t>(scaleheight) : 0;
    p.layered = (layered && !optimized) ? 1 : 0;
    p.audiotype = 1;
}

DeviceProfile CConfig::GetDeviceProfile(const char* name, uint16_t level) {
    std::lock_guard lock(mutex_);
    ComputeFrameRateLocked(level);
    const std::string key = name == nullptr ? std::string() : std::string(name);
    auto it = profiles_.find(key);
    if (it == profiles_.end()) {
        DeviceProfile zero{};
        std::strncpy(zero.name, key.c_str(), sizeof zero.name - 1);
        it = profiles_.emplace(key, zero).first;
    }
    FillDerived(it->second, level);
    return it->second;
}

std::string CConfig::GetProfileName(const char* agent) {
    std::lock_guard lock(mutex_);
    if (agent != nullptr) {
        if (auto it = agentprofile_.find(agent); it != agentprofile_.end()) {
            return it->second;
        }
        // "*TEXT*": a family of renderers that share a player (the GStreamer version and the
        // program around it vary); the most specific TEXT wins, the first by name on a tie.
        const std::string_view text(agent);
        const std::string* best = nullptr;
        size_t bestLength = 0;
        for (const auto& [pattern, name] : agentprofile_) {
            if (pattern.size() < 3 || pattern.front() != '*' || pattern.back() != '*') {
                continue;
            }
            const std::string_view inner = std::string_view(pattern).substr(1, pattern.size() - 2);
            if (inner.size() > bestLength && text.find(inner) != std::string_view::npos) {
                best = &name;
                bestLength = inner.size();
            }
        }
        if (best != nullptr) {
            return *best;
        }
    }
    return agentprofile_["Default"];
}

std::string CConfig::GetProfileName(const char* agent, const std::string& peer) {
    std::string pushed = PushedProfile(peer);
    return pushed.empty() ? GetProfileName(agent) : pushed;
}

std::string CConfig::PushedProfile(const std::string& peer) {
    std::lock_guard lock(mutex_);
    for (const auto& [address, profile] : pushedprofile_) {
        if (address == peer) {
            return profile;
        }
    }
    return {};
}

void CConfig::RememberPushedProfile(const std::string& address, const std::string& profile) {
    std::lock_guard lock(mutex_);
    std::erase_if(pushedprofile_, [&](const auto& row) { return row.first == address; });
    if (pushedprofile_.size() >= kMaxPushedProfiles) {
        pushedprofile_.erase(pushedprofile_.begin());
    }
    pushedprofile_.emplace_back(address, profile);
}

void CConfig::ForgetPushedProfile(const std::string& address) {
    std::lock_guard lock(mutex_);
    std::erase_if(pushedprofile_, [&](const auto& row) { return row.first == address; });
}

void CConfig::ForgetPushedProfiles() {
    std::lock_guard lock(mutex_);
    pushedprofile_.clear();
}

std::string CConfig::GetLastTv() {
    std::lock_guard lock(mutex_);
    return lasttv_;
}

bool CConfig::IsValidUdn(const std::string& udn) {
    if (udn.empty() || udn.size() > kMaxUdnLength) {
        return false;
    }
    for (char c : udn) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool CConfig::SetLastTv(const std::string& udn) {
    if (!IsValidUdn(udn)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    lasttv_ = udn;
    return true;
}

uint32_t CConfig::GetLiveLength(const std::string& profileName) {
    std::lock_guard lock(mutex_);
    const auto it = profiles_.find(profileName);
    return it == profiles_.end() ? kLiveLengthFixed : it->second.livelength;
}

std::string CConfig::GetExtMime(const char* extension) {
    std::lock_guard lock(mutex_);
    if (extension != nullptr) {
        if (auto it = extmime_.find(extension); it != extmime_.end()) {
            return it->second;
        }
    }
    return "video/avi";
}

Rect CConfig::GetCaptureRect() {
    std::lock_guard lock(mutex_);
    return full ? screenrect_ : selectrect_;
}

Rect CConfig::GetSelectRect() {
    std::lock_guard lock(mutex_);
    return selectrect_;
}

Rect CConfig::GetScreenRect() {
    std::lock_guard lock(mutex_);
    return screenrect_;
}

void CConfig::SetSelectRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    // A rectangle dragged "backwards" is the same rectangle.
    if (right < left) {
        std::swap(left, right);
    }
    if (bottom < top) {
        std::swap(top, bottom);
    }
    Rect r{left, top, right, bottom};
    r.right -= r.Width() % 16;
    r.bottom -= r.Height() % 16;
    std::lock_guard lock(mutex_);
    selectrect_ = r;
}

void CConfig::GetLevelLimits(uint32_t& width, uint32_t& height) {
    width = kMaxWidth;
    height = kMaxHeight;
}

void CConfig::GetMaxVideoSize(uint32_t& width, uint32_t& height) {
    width = kMaxWidth;
    height = kMaxHeight;
    if (!IsVideoOptimized()) {
        return;
    }
    Rect sel = GetSelectRect();
    float ratio = sel.Height() > 0
                      ? static_cast<float>(sel.Width()) / static_cast<float>(sel.Height())
                      : 0.0f;
    if (!(ratio > 0.0f) || !std::isfinite(ratio)) {
        // No selection yet: the screen's shape is the best guess.
        Rect screen = GetScreenRect();
        ratio = screen.Height() > 0
                    ? static_cast<float>(screen.Width()) / static_cast<float>(screen.Height())
                    : 16.0f / 9.0f;
    }
    const double pixels = std::trunc(static_cast<double>(static_cast<uint32_t>(cpukhz)) * 1000.0 /
                                     (static_cast<double>(static_cast<uint32_t>(f)) * 30.0));
    double w =
        std::isfinite(pixels) ? std::trunc(std::sqrt(pixels * static_cast<double>(ratio))) : 0.0;
    double h = std::trunc(w / static_cast<double>(ratio));
    // Never past what the encoder's level allows.
    w = std::min(w, static_cast<double>(kMaxWidth));
    h = std::min(h, static_cast<double>(kMaxHeight));
    width = static_cast<uint32_t>(w) / 16 * 16;
    height = static_cast<uint32_t>(h) / 16 * 16;
}

void CConfig::AddListener(const std::string& name, IConfigEvents* listener) {
    auto entry = std::make_shared<ListenerEntry>();
    entry->listener = listener;
    std::lock_guard lock(listenersMutex_);
    auto [it, added] = listeners_.try_emplace(name, entry);
    if (!added) {
        // The name's earlier listener is not called again from here on.
        it->second->removed = true;
        it->second = entry;
    }
}

void CConfig::RemoveListener(const std::string& name) {
    std::unique_lock lock(listenersMutex_);
    auto it = listeners_.find(name);
    if (it == listeners_.end()) {
        return;
    }
    std::shared_ptr<ListenerEntry> entry = it->second;
    listeners_.erase(it);
    entry->removed = true;
    // Calls into this entry on other threads are waited for; one on this thread (a listener
    // removing itself) is not, or it would wait for itself.
    const auto self = std::this_thread::get_id();
    auto othersDone = [&] {
        return std::all_of(entry->callers.begin(), entry->callers.end(),
                           [&](std::thread::id t) { return t == self; });
    };
    while (!listenersIdle_.wait_for(lock, std::chrono::seconds(1), othersDone)) {
        // Listeners must not block; say which one does, and keep the promise regardless.
        DebugOutputF("Settings listener %s slow to return\n", name.c_str());
    }
}

void CConfig::NotifyChanged() {
    // The listeners are called without the lock, so a listener may wait for a thread that
    // is adding or removing listeners meanwhile. Each call is counted on its entry; a
    // RemoveListener waits for those counts, so no listener is called after it returns.
    std::vector<std::shared_ptr<ListenerEntry>> snapshot;
    {
        std::lock_guard lock(listenersMutex_);
        snapshot.reserve(listeners_.size());
        for (const auto& [name, entry] : listeners_) {
            snapshot.push_back(entry);
        }
    }
    const auto self = std::this_thread::get_id();
    for (const std::shared_ptr<ListenerEntry>& entry : snapshot) {
        {
            std::lock_guard lock(listenersMutex_);
            if (entry->removed || entry->listener == nullptr) {
                continue;
            }
            entry->callers.push_back(self);
        }
        try {
            entry->listener->OnConfigChanged();
        } catch (...) {
            DebugOutput("Settings listener failed\n");
        }
        {
            std::lock_guard lock(listenersMutex_);
            entry->callers.erase(std::find(entry->callers.begin(), entry->callers.end(), self));
        }
        listenersIdle_.notify_all();
    }
}

std::map<std::string, DeviceProfile> CConfig::Profiles() {
    std::lock_guard lock(mutex_);
    return profiles_;
}

std::map<std::string, std::string> CConfig::AgentProfiles() {
    std::lock_guard lock(mutex_);
    return agentprofile_;
}

std::map<std::string, std::string> CConfig::ExtMimes() {
    std::lock_guard lock(mutex_);
    return extmime_;
}

namespace {
std::mutex g_configMutex;
std::unique_ptr<CConfig> g_config;
} // namespace

CConfig* GetConfig() {
    std::lock_guard lock(g_configMutex);
    if (!g_config) {
        g_config = std::make_unique<CConfig>();
    }
    return g_config.get();
}

void DestroyConfig() {
    std::lock_guard lock(g_configMutex);
    g_config.reset();
}
