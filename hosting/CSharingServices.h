#pragma once

#include "hosting/CMediaServerHosting.h"
#include "hosting/PushedProfileKeeper.h"
#include "http/CHTTPServer.h"
#include "platform/com/Apartment.h"
#include "platform/upnp/RendererControl.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// What sharing runs, started and stopped in one order by every program that shares: the
// HTTP server with its listener first (it writes back the port it bound), then the media
// server device, created on its apartment and published with the device host. Stopping
// withdraws the device first (its byebye goes out while the server still answers), then
// stops the HTTP server, which ends every connection and with it every pipeline.
//
// Threads: the owner's thread calls everything here; device work runs on `apartment`.
class CSharingServices {
public:
    struct Options {
        std::optional<uint16_t> port; // instead of the settings' `port` (0: any free port)
        uint32_t bindAddress = 0;     // host byte order; 0: every local address
        bool publish = true;          // publish the UPnP media server
        bool controlRenderers = true; // with it, find renderers and play on them
        // Called with a renderer's IPv4 address just before Orvella tells it to play (on the
        // UPnP thread; must not block): the user chose that TV, so an access policy may count
        // it as allowed from then on.
        std::function<void(const std::string& address)> onPush;
        std::string interfaceName; // for the device host; empty: its default
        // Shows a failure to the user; default: standard error.
        std::function<void(const std::string&)> showError;
        // Passed to the hosting (tests give other folders and identities).
        CMediaServerHosting::Options hosting;
        // Who may watch (the live stream, files, Browse); not owned; null: everyone.
        CAccessGate* accessGate = nullptr;
    };
    enum class StartResult { Started, AlreadyRunning, ServerFailed, PublishFailed };
    enum class ShareResult { Announced, AlreadyShared, NotAnnounced };

    CSharingServices(Apartment& apartment, Options options);
    // Stops what still runs.
    ~CSharingServices();
    CSharingServices(const CSharingServices&) = delete;
    CSharingServices& operator=(const CSharingServices&) = delete;

    // Loads the settings object (GetConfig); false with `error` naming the file and reason.
    static bool LoadSettings(std::string& error);

    // Starts the HTTP server with `events` as its listener, then publishes the device.
    // ServerFailed: nothing runs. PublishFailed: the HTTP server runs and the device is not
    // published (the user has been shown why); the caller decides whether to go on.
    StartResult Start(IServerEvents* events);
    // Stops what it plays on a renderer, withdraws the device (byebye), then stops the HTTP
    // server. Safe to call twice.
    void Stop();
    // Ends every connection and listens again on the same port (the user's "Stop Streaming").
    bool RestartServer();
    // Publishes `path` in the HTTP server under a generated name and announces it to the
    // device, with the MIME type of its extension (the text after the last dot).
    ShareResult ShareFile(const std::string& path, std::string* name = nullptr);

    bool IsServing() const { return server_.IsStarted(); }
    bool IsPublished() const { return hosting_ != nullptr; }
    uint16_t Port() const { return server_.Port(); }
    CHTTPServer& Server() { return server_; }
    CMediaServerHosting* Hosting() { return hosting_.get(); }
    // The renderers on the network and playing on them; null while not published.
    IRendererControl* Renderers() { return renderers_.get(); }

private:
    Apartment& apartment_;
    Options options_;
    CHTTPServer server_;
    std::unique_ptr<CMediaServerHosting> hosting_;
    // Forgets a pushed renderer's profile when its push ends; listens to `renderers_`.
    std::unique_ptr<PushedProfileKeeper> pushedProfiles_;
    std::unique_ptr<IRendererControl> renderers_; // goes before the device host
};

// The extension that picks a shared file's MIME type: the text after the last dot of the
// path, or the whole path when it has none.
std::string SharedFileExtension(const std::string& path);
