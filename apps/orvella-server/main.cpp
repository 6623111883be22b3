// orvella-server: the streaming server without the tray. Loads the settings, serves the
// live screen stream over HTTP, prints its URL and every renderer that comes and goes,
// and stops in order on SIGINT or SIGTERM.

#include "ConsoleReport.h"
#include "config/CConfig.h"
#include "hosting/CSharingServices.h"
#include "http/CAccessGate.h"
#include "platform/UserNotice.h"
#include "platform/com/ThreadApartment.h"
#include "platform/net/Ipv4Text.h"
#include "platform/sysinfo/SysInfo.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// Exit status when the settings cannot be loaded or the server cannot listen, kept apart from the
// status 2 of argument errors.
constexpr int kExitStartFailed = 100;
// Status for bad or conflicting arguments, and also for a --play-on renderer that cannot be looked
// up or does not answer in time, as the help text promises.
constexpr int kExitUsage = 2;
// --play-wait: how long to wait for the renderer to answer, seconds.
constexpr long kDefaultPlayWait = 15;
// Upper bound of --play-wait; the lower bound of 1 second is checked where the option is parsed.
constexpr long kMaxPlayWait = 600;

// Reports renderers on standard output; runs on connection threads, so it only queues.
class ConsoleEvents : public IServerEvents {
public:
    // Holds only a reference, so the ConsoleReport must outlive this object and every call the
    // services make into it.
    explicit ConsoleEvents(ConsoleReport& report) : report_(report) {}
    // A long address or profile is cut off at 160 bytes by snprintf instead of overrunning the
    // buffer.
    void OnClientConnected(const char* address, const char* profile, uint32_t id) override {
        char line[160];
        std::snprintf(line, sizeof line, "Renderer connected: %s (profile %s, connection %u)",
                      address, profile, id);
        report_.Line(line);
    }
    void OnClientDisconnected(uint32_t id) override {
        // The id is the same one printed at connect, so a reader can pair the two lines.
        report_.Line("Renderer left (connection " + std::to_string(id) + ")");
    }

private:
    ConsoleReport& report_;
};

// Renderers that come and go on standard output; failures and notices of a playback on
// standard error. Called on the UPnP thread: it only queues or writes a short line.
// With a volume to set (--play-volume), sets it on the renderer played on once it has told
// its own: the control point's SetVolume, as the tray's volume slider calls it.
class RendererEvents : public IRendererListener {
public:
    explicit RendererEvents(ConsoleReport& report) : report_(report) {}
    // Stores the control and the percent under the mutex; OnPlaybackChanged takes them at most
    // once. main calls this before PlayOn, so the first status of that playback already sees the
    // request.
    void SetVolumeOnPlay(IRendererControl* control, int percent) {
        std::lock_guard lock(mutex_);
        control_ = control;
        wantVolume_ = percent;
    }
    // Compares the new list with the last one by udn. Each udn that is new gives a "found" line
    // and each that is missing gives a "gone" line, then the list replaces known_. Example: known
    // {A, B}, new {B, C} prints "found C" and "gone A"; an empty new list reports every known
    // renderer as gone.
    void OnRenderersChanged(const std::vector<RendererInfo>& renderers) override {
        std::lock_guard lock(mutex_);
        for (const RendererInfo& r : renderers) {
            if (FindRenderer(known_, r.udn) == nullptr) {
                report_.Line("Renderer found: " + r.Label() + " [" + r.udn + "] at " + r.address);
            }
        }
        for (const RendererInfo& r : known_) {
            if (FindRenderer(renderers, r.udn) == nullptr) {
                report_.Line("Renderer gone: " + r.Label() + " [" + r.udn + "]");
            }
        }
        known_ = renderers;
    }
    void OnPlaybackChanged(const PlaybackStatus& status) override {
        IRendererControl* setOn = nullptr;
        int percent = 0;
        {
            std::lock_guard lock(mutex_);
            // Must run before Report, because Report overwrites last_ and ReportVolume compares
            // against the previous status.
            ReportVolume(status);
            // std::exchange clears control_, so the volume is set only on the first status that
            // carries a volume, not on every later one.
            if (status.volumeAvailable && control_ != nullptr && wantVolume_ >= 0) {
                setOn = std::exchange(control_, nullptr);
                percent = wantVolume_;
            }
            Report(status);
        }
        if (setOn != nullptr) {
            // Called after the lock scope ends, so mutex_ is not held across a call into the
            // control.
            setOn->SetVolume(percent); // queued to the UPnP thread
        }
    }

private:
    // "Volume on NAME: N" whenever the renderer's volume or mute is first known or changes.
    void ReportVolume(const PlaybackStatus& status) {
        if (!status.volumeAvailable) {
            return;
        }
        // Only a status on the same renderer with the same volume and mute stays silent; a change
        // of renderer, volume or mute prints a line.
        if (last_.volumeAvailable && last_.udn == status.udn && last_.volume == status.volume &&
            last_.muted == status.muted) {
            return;
        }
        report_.Line("Volume on " + status.name + ": " + std::to_string(status.volume) +
                     (status.muted ? " (muted)" : ""));
    }

    void Report(const PlaybackStatus& status) {
        // A note is printed once per distinct text and never in the Idle state, so a note that
        // repeats over many statuses shows only once.
        if (!status.note.empty() && status.note != last_.note &&
            status.state != PlaybackState::Idle) {
            std::fprintf(stderr, "orvella-server: %s: %s\n", status.name.c_str(),
                         status.note.c_str());
        }
        // State lines appear only when the state or the renderer changes. last_ is still updated
        // on an unchanged state, so later note and volume comparisons use the newest status.
        const bool same = status.state == last_.state && status.udn == last_.udn;
        last_ = status;
        if (same) {
            return;
        }
        switch (status.state) {
        case PlaybackState::Starting:
            report_.Line("Starting on " + status.name);
            break;
        case PlaybackState::Playing:
            report_.Line("Playing on " + status.name + ": " + status.url + " (profile " +
                         status.profile + ")");
            break;
        case PlaybackState::Ended:
            // Ended carries its reason in error, printed after the colon.
            report_.Line("Stopped playing on " + status.name + ": " + status.error);
            break;
        case PlaybackState::Failed:
            // A failure goes straight to standard error instead of the queue, like the notes
            // above.
            std::fprintf(stderr, "orvella-server: cannot play on %s: %s\n", status.name.c_str(),
                         status.error.c_str());
            break;
        case PlaybackState::Idle:
            // An Idle status with no name, such as one before anything was played, prints nothing.
            if (!status.name.empty()) {
                report_.Line("Stopped playing on " + status.name);
            }
            break;
        }
    }

    ConsoleReport& report_;
    std::mutex mutex_;
    std::vector<RendererInfo> known_;
    PlaybackStatus last_;
    // Non-null only while a volume request is pending; cleared at its first use.
    IRendererControl* control_ = nullptr; // until the volume is set
    // -1 means no volume was requested; otherwise 0 to 100 as checked for --play-volume.
    int wantVolume_ = -1;
};

// Dotted decimal of an address in host byte order.
std::string FormatAddress(uint32_t a) {
    char text[20];
    // The top byte comes first because the value is in host order: 0xC0A80105 prints as
    // 192.168.1.5.
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                  a & 0xFF);
    return text;
}

// The first non-loopback IPv4 address, else 127.0.0.1.
std::string StreamAddress() {
    for (const Ipv4Address& a : GetIpv4AddressTable()) {
        // Any address whose top byte is 127 is loopback. The table's order decides which address
        // wins, and an empty table falls through to 127.0.0.1.
        if ((a.address >> 24) != 127) {
            return FormatAddress(a.address);
        }
    }
    return "127.0.0.1";
}

// Whom the server lets watch, in the words the user reads at start.
std::vector<std::string> WhoMayWatch(CAccessGate& gate) {
    std::vector<std::string> lines;
    const AccessMode mode = gate.Mode();
    // Subnets are listed only in Allow mode; in the other modes only the named devices below can
    // watch.
    if (mode == AccessMode::Allow) {
        for (const std::string& subnet : gate.ServedSubnets()) {
            lines.push_back("anyone on " + subnet + " can watch this screen");
        }
    }
    AccessSettings settings = GetConfig()->Access();
    std::vector<AccessEntry> allowed = settings.lists.allowed;
    // The settings' allowed list is joined with this run's --allow entries from gate.alsoAllowed,
    // so both are shown the same way.
    allowed.insert(allowed.end(), gate.alsoAllowed.begin(), gate.alsoAllowed.end());
    for (const AccessEntry& e : allowed) {
        // An entry is shown by its IPv4 address, or by its hardware address when it has none,
        // followed by its name in parentheses when it has one.
        lines.push_back((e.address.empty() ? e.hardware : e.address) +
                        (e.name.empty() ? "" : " (" + e.name + ")") + " can watch this screen");
    }
    for (const AccessEntry& e : settings.lists.blocked) {
        lines.push_back((e.address.empty() ? e.hardware : e.address) + " is refused");
    }
    if (mode == AccessMode::Ask) {
        lines.push_back("policy \"ask\": nobody here answers, so other devices are refused");
    } else if (mode == AccessMode::Known) {
        lines.push_back("policy \"known\": other devices are refused");
    }
    // Fallback when nothing else was said, or when Allow mode serves no subnet: for example, Allow
    // mode with no subnets and no entries yields only this line.
    if (lines.empty() || (mode == AccessMode::Allow && gate.ServedSubnets().empty())) {
        lines.push_back("only this machine can watch this screen");
    }
    return lines;
}

void PrintHelp() {
    std::printf("Usage: orvella-server [--port N] [--interface NAME] [--no-upnp] [--allow A]...\n"
                "                     [--allow-all] [--play-on NAME|UDN [--play-wait S]\n"
                "                     [--play-volume P]]\n"
                "Shares this screen and its sound as a live MPEG-2 transport stream over HTTP.\n\n"
                "  --port N    listen on port N (0: any free port) instead of the configured one\n"
                "  --bind A    listen on the IPv4 address A only (default: every local address)\n"
                "  --interface NAME  publish the UPnP media server on interface NAME (default:\n"
                "              the interface of the default route)\n"
                "  --no-upnp   do not publish the UPnP media server\n"
                "  --play-on NAME|UDN  once started, play on the renderer of that name (or\n"
                "              UDN); exit status 2 when none answers in time\n"
                "  --play-wait S  wait up to S seconds (1-600, default 15) for that renderer\n"
                "  --play-volume P  set that renderer's volume to P percent (0-100) once it\n"
                "              plays and tells its volume\n"
                "  --allow A   let the device with address A (IPv4, or a hardware address\n"
                "              aa:bb:cc:dd:ee:ff) watch for this run; may be repeated\n"
                "  --allow-all let anyone on this machine's subnets watch for this run\n"
                "              (the settings' <Access policy> otherwise; without one, anyone\n"
                "              on the local subnets). Devices outside them are always refused,\n"
                "              unless named by --allow or the settings' allowed list.\n"
                "  --help      show this text\n"
                "  --version   show the version\n\n"
                "Stops on Ctrl+C (SIGINT) or SIGTERM.\n");
}

} // namespace

int main(int argc, char** argv) {
    SetUpAllocator();
    // -1 keeps the configured port; 0 asks for any free port, as the help text says.
    long port = -1;
    uint32_t bindAddress = 0; // every local address
    std::string interfaceName;
    bool publish = true;
    std::string playOn;
    long playWait = kDefaultPlayWait;
    // -1 means no volume was asked for; checked below against --play-on.
    long playVolume = -1;
    bool allowAll = false;
    std::vector<AccessEntry> allow;
    // An option that takes a value matches only when a value follows it (i + 1 < argc). A trailing
    // "--port" therefore falls through to "unknown argument --port".
    for (int i = 1; i < argc; ++i) {
        // --help and --version exit at once, but the arguments before them have already been
        // checked and can still fail first.
        if (std::strcmp(argv[i], "--help") == 0) {
            PrintHelp();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("orvella-server %s\n", OV_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            // The end check rejects trailing text such as "80x", and the range check keeps the
            // later uint16_t cast from wrapping.
            if (*end != '\0' || port < 0 || port > 65535) {
                std::fprintf(stderr, "orvella-server: not a port: %s\n", argv[i]);
                return 2;
            }
            continue;
        }
        if (std::strcmp(argv[i], "--interface") == 0 && i + 1 < argc) {
            interfaceName = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--play-on") == 0 && i + 1 < argc) {
            playOn = argv[++i];
            if (playOn.empty() || playOn.size() > 256) {
                std::fprintf(stderr, "orvella-server: --play-on needs a name of 1 to 256 bytes\n");
                return kExitUsage;
            }
            continue;
        }
        if (std::strcmp(argv[i], "--play-wait") == 0 && i + 1 < argc) {
            char* end = nullptr;
            playWait = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || playWait < 1 || playWait > kMaxPlayWait) {
                std::fprintf(stderr, "orvella-server: --play-wait takes 1 to %ld seconds: %s\n",
                             kMaxPlayWait, argv[i]);
                return kExitUsage;
            }
            continue;
        }
        if (std::strcmp(argv[i], "--play-volume") == 0 && i + 1 < argc) {
            char* end = nullptr;
            playVolume = std::strtol(argv[++i], &end, 10);
            // end == argv[i] rejects an empty value, which strtol would otherwise read as 0.
            if (*end != '\0' || end == argv[i] || playVolume < 0 || playVolume > 100) {
                std::fprintf(stderr, "orvella-server: --play-volume takes 0 to 100: %s\n", argv[i]);
                return kExitUsage;
            }
            continue;
        }
        if (std::strcmp(argv[i], "--allow") == 0 && i + 1 < argc) {
            const std::string text = argv[++i];
            AccessEntry entry;
            entry.hardware = CanonicalHardwareAddress(text);
            if (entry.hardware.empty()) {
                if (!ParseIpv4(text)) {
                    std::fprintf(stderr, "orvella-server: not an IPv4 or hardware address: %s\n",
                                 text.c_str());
                    return 2;
                }
                entry.address = text;
            }
            allow.push_back(entry);
            continue;
        }
        if (std::strcmp(argv[i], "--allow-all") == 0) {
            allowAll = true;
            continue;
        }
        if (std::strcmp(argv[i], "--no-upnp") == 0) {
            publish = false;
            continue;
        }
        if (std::strcmp(argv[i], "--bind") == 0 && i + 1 < argc) {
            in_addr a{};
            if (inet_pton(AF_INET, argv[++i], &a) != 1) {
                std::fprintf(stderr, "orvella-server: not an IPv4 address: %s\n", argv[i]);
                return 2;
            }
            bindAddress = ntohl(a.s_addr);
            continue;
        }
        std::fprintf(stderr, "orvella-server: unknown argument %s (try --help)\n", argv[i]);
        return 2;
    }
    // The cross-option checks run after the whole loop, so the order of the options on the command
    // line does not matter.
    if (playVolume >= 0 && playOn.empty()) {
        std::fprintf(stderr, "orvella-server: --play-volume needs --play-on\n");
        return kExitUsage;
    }
    if (!playOn.empty() && !publish) {
        std::fprintf(stderr, "orvella-server: --play-on needs the UPnP side (not --no-upnp)\n");
        return kExitUsage;
    }

    // Every thread started from here on inherits the blocked signals; main alone takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Without the block, the default action of SIGINT or SIGTERM would end the process at once,
    // with no ordered stop. Blocked, the signals stay pending until main's sigtimedwait or sigwait
    // takes them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // What the desktop answered about sharing the screen (a refusal in its dialog).
    SetUserNoticeListener([](const std::string& text) {
        std::fprintf(stderr, "orvella-server: %s\n", text.c_str());
    });

    std::string loadError;
    // Loaded before any service is made; on failure nothing else has started, so returning is
    // enough.
    if (!CSharingServices::LoadSettings(loadError)) {
        std::fprintf(stderr, "%s\n", loadError.c_str());
        return kExitStartFailed;
    }

    // The settings go last, after the services below and every thread they own.
    struct SettingsEnd {
        // Also runs on every early return below, after everything declared later in main has been
        // destroyed.
        ~SettingsEnd() { DestroyConfig(); }
    } settingsEnd;
    // Declared first, so it outlives every thread that reports.
    ConsoleReport report;
    // The media server device lives on an apartment thread of its own.
    ThreadApartment apartment;
    CSharingServices::Options options;
    if (port >= 0) {
        // Only an explicit --port overrides; otherwise the options keep their own default.
        options.port = static_cast<uint16_t>(port);
    }
    options.bindAddress = bindAddress;
    options.publish = publish;
    options.interfaceName = interfaceName;
    // A settings file without <Access> serves the local subnets, as before there was a
    // policy: a headless server has nobody to ask, and it says whom it serves below.
    CAccessGate gate(AccessMode::Allow);
    // --allow entries go to the gate for this run only, not into the settings' lists.
    gate.alsoAllowed = allow;
    if (allowAll) {
        gate.modeOverride = AccessMode::Allow;
    }
    options.accessGate = &gate;
    // The gate and the apartment are declared before the services, so they outlive them; options
    // holds a pointer to the gate.
    CSharingServices services(apartment, options);
    ConsoleEvents events(report);
    const CSharingServices::StartResult started = services.Start(&events);
    // Only a failure to listen is fatal; PublishFailed still serves, and the problem is reported
    // below.
    if (started == CSharingServices::StartResult::ServerFailed) {
        std::fprintf(stderr, "orvella-server: cannot listen on port %u\n",
                     GetConfig()->port.load());
        return kExitStartFailed;
    }
    // An address given with --bind is shown as given; otherwise the first non-loopback address is
    // shown.
    const std::string address = bindAddress != 0 ? FormatAddress(bindAddress) : StreamAddress();
    // services.Port() is the port actually bound, which matters with --port 0.
    report.Line("http://" + address + ":" + std::to_string(services.Port()) + "/Display");
    for (const std::string& line : WhoMayWatch(gate)) {
        report.Line(line);
    }
    // With --no-upnp neither line appears: the server is not published, and the result is not
    // PublishFailed.
    if (services.IsPublished()) {
        report.Line("UPnP media server published on " +
                    services.Hosting()->Registrar()->InterfaceName());
    } else if (started == CSharingServices::StartResult::PublishFailed) {
        std::fprintf(stderr, "orvella-server: the UPnP media server is not published\n");
    }

    RendererEvents rendererEvents(report);
    // May be null; the listener is added, and later removed, only when a control exists.
    IRendererControl* renderers = services.Renderers();
    if (renderers != nullptr) {
        renderers->AddListener(&rendererEvents);
    }
    // Holds a stop signal caught while waiting for the renderer, so the final sigwait is skipped.
    int signal = 0;
    if (!playOn.empty()) {
        if (renderers == nullptr) {
            std::fprintf(stderr, "orvella-server: cannot look for renderers\n");
            services.Stop();
            return kExitUsage;
        }
        // Waits for the renderer, still taking the stop signals.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(playWait);
        std::optional<RendererInfo> target;
        // Looks at the renderer list every 200 ms, so --play-wait 15 gives about 75 looks. Each
        // pause is a sigtimedwait, so Ctrl+C still stops the wait.
        while (!target && signal == 0 && std::chrono::steady_clock::now() < deadline) {
            const std::vector<RendererInfo> found = renderers->Renderers();
            if (const RendererInfo* r = FindRenderer(found, playOn)) {
                target = *r;
                break;
            }
            const timespec slice{0, 200 * 1000 * 1000};
            const int got = sigtimedwait(&stopSignals, nullptr, &slice);
            // sigtimedwait returns -1 when the slice runs out, which leaves signal at 0 and the
            // loop going.
            signal = got > 0 ? got : 0;
        }
        // The wait timed out and no signal came: the renderers found are listed, then the program
        // stops in order with status 2.
        if (!target && signal == 0) {
            std::fprintf(stderr,
                         "orvella-server: no renderer named \"%s\" answered within %ld s; "
                         "renderers found: %s\n",
                         playOn.c_str(), playWait, RendererList(renderers->Renderers()).c_str());
            renderers->RemoveListener(&rendererEvents);
            services.Stop();
            return kExitUsage;
        }
        // target is empty when a signal ended the wait; then nothing is played and the program
        // goes straight to stopping.
        if (target) {
            if (playVolume >= 0) {
                rendererEvents.SetVolumeOnPlay(renderers, static_cast<int>(playVolume));
            }
            renderers->PlayOn(target->udn);
        }
    }
    if (signal == 0) {
        sigwait(&stopSignals, &signal);
    }
    // Removed before Stop and before rendererEvents is destroyed at return, so no callback reaches
    // a destroyed listener.
    if (renderers != nullptr) {
        renderers->RemoveListener(&rendererEvents);
    }

    services.Stop();
    return 0;
}
