#pragma once

#include "config/AccessSettings.h"
#include "config/DeviceProfile.h"
#include "config/IConfigEvents.h"
#include "config/IMachine.h"
#include "geometry/Rect.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The process's settings: the user's choices and tuning values from OVConfig.ovx, values
// measured on the machine, values derived from both, and the renderers' device profiles.
//
// Threads: the UI thread writes the user's choices; connection and pipeline threads read
// them and fetch profiles; HTTP threads write `netpercent`. Plain scalar fields are atomics;
// the rectangles, maps and listener registry are guarded, and a profile fetch hands out a
// snapshot that no other thread's fetch can rewrite.
class CConfig {
public:
    static constexpr const char* kFileName = "OVConfig.ovx";
    static constexpr const char* kSaveFailedText = "The Application failed to save settings";
    static constexpr const char* kCaption = "Orvella";

    // The real machine, $XDG_CONFIG_HOME/Quillonet/Orvella/ and the installed data folder.
    CConfig();
    // Injected measurements and folders (both ending in '/'), for tests and tools.
    // `autostartFolder` receives the autostart entry; `executable` is what it starts.
    CConfig(std::unique_ptr<IMachine> machine, std::string appdatafolder, std::string commonfolder,
            std::string autostartFolder, std::string executable);
    ~CConfig();
    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    // Measures the machine, then reads the file. When the user has no file yet, the
    // installed default is put in place first. False when the file cannot be loaded;
    // LoadError() then names the file and what is wrong, and the file is left untouched.
    bool Load();
    const std::string& LoadError() const { return loadError_; }
    bool IsLoaded() const { return loaded_; }
    // The file's part of Load, from `text` instead of the file: every element and value
    // read and checked against the range the program runs with before any is applied.
    // False with `error` (line and reason, without the path) when it cannot be loaded;
    // the settings are then as they were.
    bool LoadText(const std::string& text, std::string& error);

    // Writes the user's choices back into the file (atomically replaced; everything else
    // in it kept) and updates the autostart entry. False, with nothing changed, when the
    // file cannot be read; the caller shows kSaveFailedText. SaveError() says why.
    bool Save();
    const std::string& SaveError() const { return saveError_; }

    // Who may watch: the policy and lists of <Access> (a guarded copy).
    AccessSettings Access();
    // Replaces them and writes them into the file: only its <Access> element changes (it
    // is added when missing). False with SaveError() set; the settings in memory are
    // replaced either way.
    bool SaveAccess(const AccessSettings& settings);

    // A snapshot of profile `name` with its derived fields filled for performance level
    // `level` (0 at start, 1 to 5 from the governor). An unknown name gets a zeroed profile.
    DeviceProfile GetDeviceProfile(const char* name, uint16_t level);
    // The profile name for a User-Agent: the profile whose agent is exactly it (case-sensitive);
    // else the one whose agent "*TEXT*" names the longest TEXT the User-Agent contains;
    // else that of "Default".
    std::string GetProfileName(const char* agent);
    // The profile for a request from `peer` (dotted decimal): the one remembered for a
    // renderer Orvella pushed the stream to, else GetProfileName(agent). A pushed renderer's
    // description chose its profile before its first GET, and the URL and metadata it was
    // sent carry that profile's label and form: its GETs must get the same.
    std::string GetProfileName(const char* agent, const std::string& peer);
    // The profile remembered for `peer`; empty when none.
    std::string PushedProfile(const std::string& peer);
    // Remembers `profile` for the renderer at `address` until forgotten (at most
    // kMaxPushedProfiles addresses; the oldest goes first).
    void RememberPushedProfile(const std::string& address, const std::string& profile);
    void ForgetPushedProfile(const std::string& address);
    void ForgetPushedProfiles();
    static constexpr size_t kMaxPushedProfiles = 16;
    // The live response's length form of a profile (kLiveLengthFixed when it is unknown).
    uint32_t GetLiveLength(const std::string& profileName);
    // MIME type of a file extension (without the dot); "video/avi" when unknown.
    std::string GetExtMime(const char* extension);
    // `screenrect` when sharing the full screen, else `selectrect`.
    Rect GetCaptureRect();
    void SetSelectRect(int32_t left, int32_t top, int32_t right, int32_t bottom);
    Rect GetSelectRect();
    Rect GetScreenRect();
    // The desktop changed size (a Wayland monitor picture of another size): `screenrect`
    // follows as at a load. True when it changed; the caller then calls NotifyChanged.
    bool SetScreenSize(int width, int height);
    // Largest picture the H.264 encoder is set up for.
    void GetMaxVideoSize(uint32_t& width, uint32_t& height);
    // The largest capture the encoder's level takes (the limit LimitCaptureSize applies).
    static void GetLevelLimits(uint32_t& width, uint32_t& height);

    // Registers `listener` under `name`, replacing (and no longer calling) the name's
    // earlier one.
    void AddListener(const std::string& name, IConfigEvents* listener);
    // After it returns the listener is never called again: calls into it in progress on
    // other threads are waited for (never one on this thread, so a listener may remove
    // itself). Do not call it while holding a lock that the listener's OnConfigChanged takes.
    void RemoveListener(const std::string& name);
    // Calls every listener, in name order, on this thread and without any lock held.
    void NotifyChanged();

    // Frame-rate budget for `level`; updates `framerate`.
    void ComputeFrameRate(uint16_t level);
    void LimitCaptureSize();
    void ApplyBitrateLimits(uint16_t level, DeviceProfile& profile);
    // Measures the fastest working link; with resetShare (as at load) `netpercent` starts
    // again at 12. A fetch on a link below 54 Mbit/s probes again, at most every 5 s.
    void ProbeNetworkSpeed(bool resetShare = true);

    bool IsVideoOptimized() const { return tv && !full; }

    // --- measured and derived ---
    std::atomic<uint32_t> netspeed{0};     // bits/s of the fastest working link, >= 50,000,000
    std::atomic<uint32_t> screenpixels{0}; // desktop width × height before rounding
    std::atomic<uint32_t> cpukhz{0};
    std::atomic<uint32_t> framerate{0};  // 5..30
    std::atomic<uint32_t> netpercent{0}; // share of netspeed a stream may use
    std::string appdatafolder;           // ends in '/'
    std::string commonfolder;            // ends in '/'

    // --- from the file ---
    std::atomic<uint32_t> scaninterval{0};
    std::atomic<uint32_t> port{0};
    std::atomic<uint32_t> scannetwork{0};
    // Live streams served at once (<Server maxlivestreams>, optional); 0: what the machine
    // sustains, derived by the HTTP server.
    std::atomic<uint32_t> maxlivestreams{0};
    static constexpr uint32_t kMaxLiveStreamsLimit = 64;
    // Seconds a live pipeline stays warm after its last viewer (<Server linger>, optional).
    std::atomic<uint32_t> linger{10};
    static constexpr uint32_t kMaxLingerSeconds = 600;
    std::atomic<uint32_t> f{0};    // processor cycles per pixel of a frame
    std::atomic<uint32_t> cpu1{0}; // governor's load threshold, percent
    std::atomic<uint32_t> cpu2{0}; // the same in video-optimized mode
    std::atomic<uint32_t> g{0};    // seconds between key frames
    std::atomic<bool> full{false};
    std::atomic<float> aspectratio{0.0f}; // 4/3, 16/9 or 0
    std::atomic<bool> scale{false};
    std::atomic<bool> aero{false};
    std::atomic<bool> audio{false};
    std::atomic<bool> video{false};
    std::atomic<bool> showoptions{false};
    std::atomic<bool> startup{false};
    std::atomic<bool> tv{false};
    std::atomic<bool> net{false};
    std::atomic<uint32_t> scalewidth{0};
    std::atomic<uint32_t> scaleheight{0};
    std::atomic<bool> layered{false};
    std::string versionurl;
    // <App playonlast lasttv>, optional: play on the last TV at start, and its UDN. Written
    // back only once used (set, or already in the file).
    std::atomic<bool> playonlast{false};
    static constexpr size_t kMaxUdnLength = 128;
    std::string GetLastTv();
    // False (nothing kept) for a UDN that is empty, too long or has other characters than
    // letters, digits and ":-._".
    bool SetLastTv(const std::string& udn);
    static bool IsValidUdn(const std::string& udn);

    // Read-only views for callers that list them (guarded copies).
    std::map<std::string, DeviceProfile> Profiles();
    std::map<std::string, std::string> AgentProfiles();
    std::map<std::string, std::string> ExtMimes();

    std::string FilePath() const { return appdatafolder + kFileName; }
    std::string AutostartPath() const { return autostartFolder_ + "orvella.desktop"; }

private:
    bool LoadFile(std::string& error);
    bool EnsureUserFile(std::string& error);
    void MeasureScreen();
    void MeasureProcessor();
    bool WriteAutostart(std::string& error);
    // The file's text with the user's choices written into it; nullopt (error set) when
    // it cannot be read or lacks an element they go into.
    std::optional<std::string> WithChoices(const std::string& path, std::string& error);
    void FillDerived(DeviceProfile& p, uint16_t level);
    void ComputeFrameRateLocked(uint16_t level);
    void LimitCaptureSizeLocked();

    std::unique_ptr<IMachine> machine_;
    std::string autostartFolder_;
    std::string executable_;
    std::string loadError_;
    std::string saveError_;
    bool loaded_ = false;
    std::atomic<uint64_t> lastProbeMs_{0}; // machine clock at the last network probe

    std::mutex mutex_; // rectangles and maps
    Rect selectrect_;
    Rect screenrect_;
    std::map<std::string, DeviceProfile> profiles_;
    std::map<std::string, std::string> agentprofile_;
    // Pushed renderers' addresses and profiles, oldest first.
    std::vector<std::pair<std::string, std::string>> pushedprofile_;
    std::map<std::string, std::string> extmime_;
    std::string lasttv_;
    AccessSettings access_;

    // One registration; `callers` holds the threads inside its OnConfigChanged right now.
    struct ListenerEntry {
        IConfigEvents* listener = nullptr;
        bool removed = false;
        std::vector<std::thread::id> callers;
    };
    std::mutex listenersMutex_; // the registry and every entry's fields; never held in a call
    std::condition_variable listenersIdle_; // a call into some entry ended
    std::map<std::string, std::shared_ptr<ListenerEntry>> listeners_;
};

// The one settings object of the process, created and loaded by the first call.
CConfig* GetConfig();
// Destroys it (program end); the next GetConfig builds and loads a fresh one.
void DestroyConfig();
