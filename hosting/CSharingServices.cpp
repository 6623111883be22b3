#include "hosting/CSharingServices.h"

#include "config/CConfig.h"
#include "hosting/LivePushPlan.h"
#include "platform/DebugOutput.h"
#include "platform/com/ClassRegistry.h"

#include <cstdio>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// The login name the ContentDirectory titles its items with ("<name>'s Display").
std::string LoginName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    std::string user;
    if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr) {
        user = found->pw_name;
    }
    return user;
}

} // namespace

CSharingServices::CSharingServices(Apartment& apartment, Options options)
    : apartment_(apartment), options_(std::move(options)) {}

CSharingServices::~CSharingServices() {
    Stop();
}

bool CSharingServices::LoadSettings(std::string& error) {
    CConfig* config = GetConfig();
    if (!config->IsLoaded()) {
        error = config->LoadError();
        return false;
    }
    return true;
}

CSharingServices::StartResult CSharingServices::Start(IServerEvents* events) {
    if (server_.IsStarted()) {
        return StartResult::AlreadyRunning;
    }
    CConfig* config = GetConfig();
    if (options_.port) {
        config->port = *options_.port;
    }
    server_.events = events;
    server_.bindAddress = options_.bindAddress;
    server_.accessGate = options_.accessGate;
    if (!server_.Start()) {
        return StartResult::ServerFailed;
    }
    if (!options_.publish) {
        return StartResult::Started;
    }
    CMediaServerHosting::Options hosting = options_.hosting;
    hosting.interfaceName = options_.interfaceName;
    hosting.port = static_cast<int32_t>(server_.Port());
    if (!hosting.showError) {
        hosting.showError = options_.showError;
    }
    if (CAccessGate* gate = options_.accessGate) {
        hosting.admitPeer = [gate](const std::string& peer) { return gate->AdmitsPeer(peer); };
        // What lists the content, and the registrar's "may this device watch", go through
        // the gate like the stream: the device object knows neither the peer nor the user's
        // answers, so a device the policy does not admit never reaches it. The rest
        // (protocol info, connection lists) tells nothing of the screen.
        hosting.admitAction = [gate](const std::string& peer, const std::string& agent,
                                     const std::string& action) {
            if (action != "Browse" && action != "Search" && action != "IsAuthorized" &&
                action != "IsValidated") {
                return true;
            }
            return gate->Admit(peer, agent, CAccessGate::Kind::Browse).verdict ==
                   AccessVerdict::Allow;
        };
    }
    auto published =
        std::make_unique<CMediaServerHosting>(apartment_, ClassRegistry::Default(), hosting);
    if (!published->RegisterMediaServer()) {
        return StartResult::PublishFailed;
    }
    hosting_ = std::move(published);
    if (options_.controlRenderers && hosting_->Registrar() != nullptr) {
        const uint16_t port = server_.Port();
        renderers_ = CreateRendererControl(
            *hosting_->Registrar(),
            [port, user = LoginName(), onPush = options_.onPush,
             gate = options_.accessGate](const RendererInfo& renderer, const std::string& sinks) {
                // Sending the stream to a TV is the user's choice of viewer.
                if (gate != nullptr &&
                    !gate->AllowPushed(renderer.address, renderer.udn, renderer.friendlyName)) {
                    DebugOutput("The renderer's permission could not be saved\n");
                }
                if (onPush) {
                    onPush(renderer.address);
                }
                PushPlan plan = PlanLivePush(*GetConfig(), renderer, sinks, port, user);
                if (plan.refusal.empty()) {
                    // Its GETs are answered as this plan labelled the stream; the keeper
                    // forgets it when the push ends.
                    GetConfig()->RememberPushedProfile(renderer.address, plan.profile);
                }
                return plan;
            });
        if (!renderers_) {
            DebugOutput("Renderers cannot be looked for\n");
        } else {
            pushedProfiles_ = std::make_unique<PushedProfileKeeper>(*GetConfig());
            renderers_->AddListener(pushedProfiles_.get());
        }
    }
    return StartResult::Started;
}

void CSharingServices::Stop() {
    if (renderers_ && pushedProfiles_) {
        renderers_->RemoveListener(pushedProfiles_.get());
    }
    renderers_.reset(); // stops the renderer it plays on while the stream still answers
    if (pushedProfiles_) {
        pushedProfiles_.reset();
        GetConfig()->ForgetPushedProfiles();
    }
    if (hosting_) {
        hosting_->UnregisterMediaServer();
        hosting_.reset();
    }
    if (server_.IsStarted()) {
        server_.Stop();
    }
}

bool CSharingServices::RestartServer() {
    if (!server_.IsStarted()) {
        return false;
    }
    // The same port again, so the device's resource URLs stay valid.
    GetConfig()->port = server_.Port();
    server_.Stop();
    const bool started = server_.Start();
    if (!started) {
        DebugOutput("The HTTP server did not start again\n");
    }
    return started;
}

std::string SharedFileExtension(const std::string& path) {
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

CSharingServices::ShareResult CSharingServices::ShareFile(const std::string& path,
                                                          std::string* name) {
    std::string key;
    if (!server_.AddSharedFile(path, key)) {
        return ShareResult::AlreadyShared;
    }
    if (name != nullptr) {
        *name = key;
    }
    const std::string mime = GetConfig()->GetExtMime(SharedFileExtension(path).c_str());
    if (hosting_ && hosting_->ShareFile(key, path, mime)) {
        return ShareResult::Announced;
    }
    return ShareResult::NotAnnounced;
}
