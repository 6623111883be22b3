#pragma once

// The device host's GLib-thread half: the GUPnP context, the published root device and its
// services, and the checks the host adds in front of the library. Only the host's two
// files include this.

#include "platform/upnp/CUPnPDeviceHost.h"
#include "platform/upnp/ConnectionLimit.h"
#include "platform/upnp/SearchLimiter.h"
#include "platform/upnp/SubscriptionBook.h"

#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFreeString {
    void operator()(char* s) const { g_free(s); }
};
using GCharPtr = std::unique_ptr<char, GFreeString>;

// Everything the GLib thread owns. Its members are touched on that thread only.
struct CUPnPDeviceHost::GlibSide {
    using Clock = std::chrono::steady_clock;
    // Name of the description in the web root.
    static constexpr const char* kDescriptionFile = "description.xml";

    struct Hook {
        GlibSide* side;
        size_t serviceIndex;
    };
    // What a published device holds of the library.
    struct Published {
        std::shared_ptr<Device> device;
        GPtr<GUPnPRootDevice> root;
        std::vector<GPtr<GUPnPService>> services; // by service index
        std::vector<std::unique_ptr<Hook>> hooks;
        std::vector<std::map<std::string, std::string>> evented; // by service index
        std::string descriptionPath;                             // "/<uuid>.xml"
        std::set<std::string> scpdServed; // SCPD paths the library has fetched from us
    };
    struct OutcomeOfCall {
        bool ok = false;
        Values values;
        // A failure with the service's own UPnP error (600..899); else "Action Failed".
        int errorCode = 0;
        std::string errorDescription;
    };

    explicit GlibSide(CUPnPDeviceHost& h) : host(h) {}

    bool StartContext(std::string* why);
    void StopContext();
    bool Publish(const std::shared_ptr<Device>& device, int lifeTimeSeconds, std::string* why);
    void Unpublish();
    // Runs the context's ready sources from within a job, until `done` or `deadline`.
    void Pump(const std::function<bool()>& done, Clock::time_point deadline);
    bool BindServices(GUPnPDeviceInfo* info, std::string* why);
    void Notify(const std::shared_ptr<Device>& device, size_t serviceIndex, const Values& values);
    void OnAction(size_t serviceIndex, GUPnPServiceAction* action);
    void FinishAction(uint64_t id, const OutcomeOfCall& outcome);
    void OnQueryVariable(size_t serviceIndex, const char* name, GValue* value);
    void OnRequestRead(SoupServerMessage* msg);
    void OnRequestFinished(SoupServerMessage* msg);
    void CheckControlRequest(SoupServerMessage* msg);
    bool AdmitSearch(const char* source);
    // The service whose event URL is the request's path; -1 when none.
    int EventService(SoupServerMessage* msg) const;

    CUPnPDeviceHost& host;
    GPtr<GUPnPContext> context;
    std::vector<gulong> serverHandlers;
    std::unique_ptr<ConnectionLimit> connections; // accepts for the context's server
    std::unique_ptr<Published> published;
    std::map<uint64_t, GUPnPServiceAction*> pending; // control requests awaiting an answer
    uint64_t nextActionId = 0;
    SubscriptionBook subscriptions;
    SearchLimiter searches;
};
