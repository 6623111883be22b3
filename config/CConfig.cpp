#include "config/CConfig.h"

#include "config/ConfigFile.h"
#include "platform/DebugOutput.h"
#include "platform/fs/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kMinNetSpeed = 50'000'000;
constexpr uint32_t kReprobeBelow = 54'000'000;
constexpr uint32_t kDefaultNetPercent = 12;
constexpr uint32_t kDefaultF = 400;
constexpr uint32_t kDefaultG = 3;
constexpr uint32_t kMaxWidth = 1920;
constexpr uint32_t kMaxHeight = 1080;

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) {
        error = "read error";
        return std::nullopt;
    }
    return s.str();
}

// Line of a byte offset, for error messages a user can act on.
size_t LineOf(const std::string& text, ptrdiff_t offset) {
    if (offset < 0) {
        return 0;
    }
    size_t end = std::min(static_cast<size_t>(offset), text.size());
    return 1 + static_cast<size_t>(
                   std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(end), '\n'));
}

// Reads the attributes of one element, recording the first problem it meets.
class Reader {
public:
    Reader(const std::string& text, std::string& error) : text_(text), error_(error) {}

    bool Ok() const { return error_.empty(); }

    pugi::xml_node Require(pugi::xml_node node, const char* what) {
        if (Ok() && !node) {
            Fail(pugi::xml_node(), std::string("element <") + what + "> is missing");
        }
        return node;
    }

    template <typename T, typename Parse>
    void Read(pugi::xml_node node, const char* name, const char* form, Parse parse, T& out) {
        if (!Ok() || !node) {
            return;
        }
        pugi::xml_attribute a = node.attribute(name);
        if (!a) {
            Fail(node,
                 std::string("attribute \"") + name + "\" of <" + node.name() + "> is missing");
            return;
        }
        auto v = parse(std::string_view(a.value()));
        if (!v) {
            Fail(node, std::string("attribute \"") + name + "\" of <" + node.name() + "> is \"" +
                           a.value() + "\", which is not " + form);
            return;
        }
        out = *v;
    }

    void Bool(pugi::xml_node n, const char* name, std::atomic<bool>& out) {
        bool v = false;
        Read(n, name, "a boolean (a number, true or false)", configfile::ParseBool, v);
        if (Ok()) {
            out = v;
        }
    }
    void Unsigned(pugi::xml_node n, const char* name, std::atomic<uint32_t>& out) {
        uint32_t v = 0;
        Read(n, name, "an unsigned number (0 to 4294967295)", configfile::ParseUnsigned, v);
        if (Ok()) {
            out = v;
        }
    }
    void Unsigned(pugi::xml_node n, const char* name, uint32_t& out) {
        Read(n, name, "an unsigned number (0 to 4294967295)", configfile::ParseUnsigned, out);
    }
    void Signed(pugi::xml_node n, const char* name, int32_t& out) {
        Read(n, name, "a whole number", configfile::ParseSigned, out);
    }
    void Text(pugi::xml_node n, const char* name, std::string& out) {
        auto any = [](std::string_view s) { return std::optional<std::string>(std::string(s)); };
        Read(n, name, "text", any, out);
    }
    // A text that must fit a fixed field of `size` bytes with its terminating zero.
    void FixedText(pugi::xml_node n, const char* name, char* out, size_t size) {
        std::string v;
        Text(n, name, v);
        if (!Ok()) {
            return;
        }
        if (v.size() >= size) {
            Fail(n, std::string("attribute \"") + name + "\" of <" + n.name() + "> is " +
                        std::to_string(v.size()) + " characters long; at most " +
                        std::to_string(size - 1) + " fit");
            return;
        }
        std::memcpy(out, v.c_str(), v.size() + 1);
    }

    void Fail(pugi::xml_node node, const std::string& what) {
        if (!Ok()) {
            return;
        }
        error_ = node ? "line " + std::to_string(LineOf(text_, node.offset_debug())) + ": " + what
                      : what;
    }

private:
    const std::string& text_;
    std::string& error_;
};

pugi::xml_node FirstAnywhere(const pugi::xml_document& doc, const char* name) {
    return doc.find_node([name](pugi::xml_node n) {
        return n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0;
    });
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
    DesktopSize size = machine_->GetDesktopSize();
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
    screenrect_ = r;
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
    auto text = ReadWholeFile(path, readError);
    if (!text) {
        error = path + ": cannot read: " + readError;
        return false;
    }
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(text->data(), text->size(), kParseOptions);
    if (!parsed) {
        error = path + ": line " + std::to_string(LineOf(*text, parsed.offset)) +
                ": not valid XML: " + parsed.description();
        return false;
    }

    std::string what;
    Reader r(*text, what);
    auto fail = [&] {
        error = path + ": " + what;
        return false;
    };

    pugi::xml_node app = r.Require(FirstAnywhere(doc, "App"), "App");
    r.Bool(app, "showoptions", showoptions);
    r.Bool(app, "startup", startup);
    r.Bool(app, "aero", aero);

    pugi::xml_node display = r.Require(FirstAnywhere(doc, "Display"), "Display");
    r.Bool(display, "full", full);
    r.Unsigned(display, "scalewidth", scalewidth);
    r.Unsigned(display, "scaleheight", scaleheight);
    int32_t mode = 0;
    r.Signed(display, "aspectratiomode", mode);
    if (r.Ok()) {
        aspectratio = configfile::AspectFromMode(mode);
    }
    r.Bool(display, "scale", scale);
    r.Bool(display, "tv", tv);
    r.Bool(display, "layered", layered);

    pugi::xml_node stream = r.Require(FirstAnywhere(doc, "Stream"), "Stream");
    r.Bool(stream, "video", video);
    r.Bool(stream, "audio", audio);
    r.Unsigned(stream, "f", f);
    r.Unsigned(stream, "g", g);
    r.Bool(stream, "net", net);
    r.Unsigned(stream, "cpu1", cpu1);
    r.Unsigned(stream, "cpu2", cpu2);
    if (!r.Ok()) {
        return fail();
    }

    ComputeFrameRate(0);

    pugi::xml_node server = r.Require(FirstAnywhere(doc, "Server"), "Server");
    r.Unsigned(server, "port", port);
    r.Unsigned(server, "scaninterval", scaninterval);
    r.Unsigned(server, "scannetwork", scannetwork);
    std::string url;
    r.Text(server, "versionurl", url);
    std::map<std::string, std::string> mimes;
    for (pugi::xml_node type : server.children("Type")) {
        std::string mime, ext;
        r.Text(type, "mime", mime);
        r.Text(type, "ext", ext);
        if (r.Ok()) {
            mimes[ext] = mime;
        }
    }

    std::map<std::string, DeviceProfile> profiles;
    std::map<std::string, std::string> agents;
    // XPath node sets come back in document order.
    std::vector<pugi::xml_node> deviceNodes;
    for (const pugi::xpath_node& x : doc.select_nodes("//Device")) {
        deviceNodes.push_back(x.node());
    }
    for (pugi::xml_node device : deviceNodes) {
        DeviceProfile p{};
        r.FixedText(device, "name", p.name, sizeof p.name);
        pugi::xml_node source = r.Require(device.child("source"), "source");
        r.Unsigned(source, "interval", p.interval);
        r.Unsigned(source, "queuesize", p.queuesize);
        r.Unsigned(source, "sidebar", p.sidebar);
        r.Unsigned(source, "topbar", p.topbar);
        pugi::xml_node vid = r.Require(device.child("video"), "video");
        r.Signed(vid, "type", p.videotype);
        r.Unsigned(vid, "bitrate", p.bitrate);
        r.Unsigned(vid, "highbitrate", p.highbitrate);
        r.Unsigned(vid, "lowbitrate", p.lowbitrate);
        r.Unsigned(vid, "iptvbitrate", p.iptvbitrate);
        pugi::xml_node aud = r.Require(device.child("audio"), "audio");
        r.Signed(aud, "type", p.audiotype);
        r.Unsigned(aud, "bitrate", p.audiobitrate);
        r.Unsigned(aud, "samplerate", p.samplerate);
        r.Unsigned(aud, "samplesize", p.samplesize);
        pugi::xml_node mux = r.Require(device.child("mux"), "mux");
        r.Unsigned(mux, "type", p.muxtype);
        pugi::xml_node http = r.Require(device.child("http"), "http");
        r.FixedText(http, "agent", p.agent, sizeof p.agent);
        r.FixedText(http, "mime", p.mime, sizeof p.mime);
        if (!r.Ok()) {
            return fail();
        }
        p.reserved1 = 0;
        p.reserved2 = 0;
        profiles[p.name] = p;
        agents[p.agent] = p.name;
    }
    if (!r.Ok()) {
        return fail();
    }

    {
        std::lock_guard lock(mutex_);
        versionurl = url;
        extmime_ = std::move(mimes);
        profiles_ = std::move(profiles);
        agentprofile_ = std::move(agents);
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
        DebugOutputF("Failed to save settings: %s\n", saveError_.c_str());
        return false;
    }
    std::string readError;
    auto text = ReadWholeFile(path, readError);
    pugi::xml_document doc;
    if (!text) {
        saveError_ = path + ": cannot read: " + readError;
    } else if (pugi::xml_parse_result parsed =
                   doc.load_buffer(text->data(), text->size(), kParseOptions, pugi::encoding_utf8);
               !parsed) {
        saveError_ = path + ": not valid XML: " + parsed.description();
    }
    pugi::xml_node app = FirstAnywhere(doc, "App");
    pugi::xml_node display = FirstAnywhere(doc, "Display");
    pugi::xml_node stream = FirstAnywhere(doc, "Stream");
    if (saveError_.empty() && (!app || !display || !stream)) {
        saveError_ = path + ": the <App>, <Display> or <Stream> element is missing";
    }
    if (!saveError_.empty()) {
        DebugOutputF("Failed to save settings: %s\n", saveError_.c_str());
        return false;
    }

    struct Edit {
        pugi::xml_node node;
        const char* name;
        std::string value;
    };
    const Edit edits[] = {
        {app, "showoptions", showoptions ? "1" : "0"},
        {app, "startup", startup ? "1" : "0"},
        {app, "aero", aero ? "1" : "0"},
        {display, "full", full ? "1" : "0"},
        {display, "aspectratiomode", configfile::ModeFromAspect(aspectratio)},
        {display, "scale", scale ? "1" : "0"},
        {display, "tv", tv ? "1" : "0"},
        {stream, "video", video ? "1" : "0"},
        {stream, "audio", audio ? "1" : "0"},
        {stream, "net", net ? "1" : "0"},
    };
    // Only the values of these attributes change; every other byte of the file stays as
    // the user (or the installer) wrote it.
    std::vector<configfile::AttributeEdit> changes;
    for (const Edit& e : edits) {
        changes.push_back({static_cast<size_t>(e.node.offset_debug()), e.name, e.value});
    }
    std::string updated = *text;
    if (!configfile::EditAttributes(updated, changes, saveError_)) {
        saveError_ = path + ": " + saveError_;
        DebugOutputF("Failed to save settings: %s\n", saveError_.c_str());
        return false;
    }
    if (!configfile::ReplaceFile(path, updated, saveError_)) {
        DebugOutputF("Failed to save settings: %s\n", saveError_.c_str());
        return false;
    }
    if (!WriteAutostart(saveError_)) {
        DebugOutputF("Failed to save settings: %s\n", saveError_.c_str());
        return false;
    }
    return true;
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
    const int32_t sw = static_cast<int32_t>(scalewidth);
    const int32_t sh = static_cast<int32_t>(scaleheight);
    const Rect& r = isFull ? screenrect_ : selectrect_;
    int64_t width = r.Width();
    int64_t height = r.Height();
    if (bars) {
        width += 2 * static_cast<int64_t>(sw);
        height += 2 * static_cast<int64_t>(sh);
    }
    // Only ever lower a coordinate: a selection already inside the limit stays as chosen.
    if (height > kMaxHeight) {
        const int32_t bottom =
            bars ? static_cast<int32_t>(kMaxHeight) - 2 * sh : static_cast<int32_t>(kMaxHeight);
        screenrect_.bottom = std::min(screenrect_.bottom, bottom);
        selectrect_.bottom = std::min(selectrect_.bottom, bottom);
    }
    if (width > kMaxWidth) {
        const int32_t right =
            bars ? static_cast<int32_t>(kMaxWidth) - 2 * sw : static_cast<int32_t>(kMaxWidth);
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
    if (netspeed < kReprobeBelow) {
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
    }
    return agentprofile_["Default"];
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
    std::lock_guard lock(listenersMutex_);
    listeners_[name] = listener;
}

void CConfig::RemoveListener(const std::string& name) {
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(name);
}

void CConfig::NotifyChanged() {
    // Held across the calls so that a listener removed on another thread is never called
    // after RemoveListener returns; recursive, so a listener may add or remove listeners.
    std::lock_guard lock(listenersMutex_);
    std::vector<std::string> names;
    names.reserve(listeners_.size());
    for (const auto& [name, listener] : listeners_) {
        names.push_back(name);
    }
    for (const std::string& name : names) {
        auto it = listeners_.find(name);
        if (it != listeners_.end() && it->second != nullptr) {
            it->second->OnConfigChanged();
        }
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
