/*
 * Implements the aggregatable device control object. An InnerUnknown owns the reference count and
 * the interface lookup, while the public IUnknown methods forward to the controlling unknown (the
 * outer object, or the inner one). Initialize builds the three services and only then publishes
 * them to the members, after which GetServiceObject hands them out by service id. AddFile and
 * SetClientInfo calls that arrive before Initialize are queued and replayed, in order, once the
 * content directory exists. Each object holds a module lock from construction to destruction.
 */
#include "device/CMediaServer.h"

#include "device/CConnectionManagerService.h"
#include "device/CModule.h"
#include "device/CRecieverRegistrarService.h"
#include "platform/DebugOutput.h"

#include <new>

namespace {

constexpr const char* kConnectionManagerId = "urn:upnp-org:serviceId:ConnectionManager";
constexpr const char* kContentDirectoryId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char* kRegistrarId = "urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar";

} // namespace

// *out is cleared first, so every failure path leaves it null; an aggregated object may only be
// asked for IUnknown, because the outer needs the inner unknown.
HRESULT CMediaServer::CreateInstance(IUnknown* outer, const GUID& iid, void** out,
                                     EnvironmentFactory environment) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    if (outer != nullptr && !(iid == IUnknown::kIid)) {
        return CLASS_E_NOAGGREGATION;
    }
    // nothrow new yields null instead of throwing, which becomes E_OUTOFMEMORY.
    CMediaServer* object = new (std::nothrow) CMediaServer(outer, std::move(environment));
    if (object == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Hold one reference while asking, so a failed request frees the object.
    object->inner_.AddRef();
    // The count goes 0 → 1 → 2 on success and back to 1, which is the caller's reference; on
    // failure it goes 1 → 0 and Release deletes the object.
    HRESULT hr = object->inner_.QueryInterface(iid, out);
    object->inner_.Release();
    return hr;
}

// controlling_ is the outer object when aggregated, else inner_; the module lock taken here is
// released in the destructor.
CMediaServer::CMediaServer(IUnknown* outer, EnvironmentFactory environment)
    : inner_(this), controlling_(outer != nullptr ? outer : &inner_),
      environment_(std::move(environment)) {
    CModule::Lock();
}

CMediaServer::~CMediaServer() {
    CModule::Unlock();
}

HRESULT CMediaServer::InnerUnknown::QueryInterface(const GUID& iid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // IUnknown returns the inner unknown itself, not the outer, so that an aggregating outer
    // receives the object that controls its lifetime.
    if (iid == IUnknown::kIid) {
        *out = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    if (iid == IOVMediaServer::kIid) {
        *out = static_cast<IOVMediaServer*>(owner_);
    } else if (iid == IUPnPDeviceControl::kIid) {
        *out = static_cast<IUPnPDeviceControl*>(owner_);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // This AddRef goes through controlling_, so when aggregated it is the outer object's count
    // that rises.
    owner_->AddRef();
    return S_OK;
}

uint32_t CMediaServer::InnerUnknown::AddRef() {
    return refs_.Increment();
}

uint32_t CMediaServer::InnerUnknown::Release() {
    uint32_t n = refs_.Decrement();
    if (n == 0) {
        delete owner_;
    }
    return n;
}

HRESULT CMediaServer::QueryInterface(const GUID& iid, void** out) {
    return controlling_->QueryInterface(iid, out);
}

uint32_t CMediaServer::AddRef() {
    return controlling_->AddRef();
}

uint32_t CMediaServer::Release() {
    return controlling_->Release();
}

HRESULT CMediaServer::AddFile(const std::string& key, const std::string& file,
                              const std::string& mime) {
    if (!contentDirectory) {
        // Before the device host has initialised the device: kept for Initialize, so a
        // file shared early is not lost.
        pendingFiles_.push_back({key, file, mime});
        return S_OK;
    }
    ComPtr<IContentDirectoryService> directory;
    HRESULT hr = contentDirectory.As(&directory);
    if (FAILED(hr)) {
        return hr;
    }
    // The directory's own result is ignored; S_OK is returned once the call is delivered.
    directory->AddFile(key, file, mime);
    return S_OK;
}

HRESULT CMediaServer::Init(int32_t newPort) {
    // Only stored; Initialize passes it to the content directory, so a port set after Initialize
    // does not reach that service.
    port = newPort;
    return S_OK;
}

HRESULT CMediaServer::SetClientInfo(const std::string& ip, int32_t contentType) {
    if (!contentDirectory) {
        pendingClients_.emplace_back(ip, contentType);
        return S_OK;
    }
    // If the directory lacks IContentDirectoryService the call is dropped and S_OK still returned.
    if (ComPtr<IContentDirectoryService> directory =
            contentDirectory.As<IContentDirectoryService>()) {
        directory->SetClientInfo(ip, contentType);
    }
    return S_OK;
}

HRESULT CMediaServer::Initialize(const std::string& /*descriptionXml*/,
                                 const std::string& /*deviceIdentifier*/,
                                 const std::string& /*initString*/) {
    try {
        ComPtr<IDispatch> manager(CConnectionManagerService::Create());
        ComPtr<CContentDirectoryService> directory = CContentDirectoryService::Create(
            environment_ ? environment_() : DefaultContentDirectoryEnvironment());
        directory->SetPort(port);
        ComPtr<IDispatch> receiver(CRecieverRegistrarService::Create());
        // Set together, so a failure above leaves none of them.
        connectionManager = std::move(manager);
        contentDirectory = ComPtr<IDispatch>(directory);
        registrar = std::move(receiver);
    } catch (const std::bad_alloc&) {
        DebugOutput("Failed to create the media server's services\n");
        return E_OUTOFMEMORY;
    } catch (...) {
        DebugOutput("Failed to create the media server's services\n");
        return E_FAIL;
    }
    // std::exchange empties each queue before the replay, so the replayed calls see
    // contentDirectory set and go straight to the service instead of being queued again.
    for (const PendingFile& f : std::exchange(pendingFiles_, {})) {
        AddFile(f.key, f.file, f.mime);
    }
    for (const auto& [ip, contentType] : std::exchange(pendingClients_, {})) {
        SetClientInfo(ip, contentType);
    }
    return S_OK;
}

HRESULT CMediaServer::GetServiceObject(const std::string& /*udn*/, const std::string& serviceId,
                                       IDispatch** service) {
    // A null out-pointer and an unknown service id both return S_OK with nothing handed out.
    if (service == nullptr) {
        return S_OK;
    }
    if (serviceId == kConnectionManagerId) {
        connectionManager.CopyTo(service);
    } else if (serviceId == kContentDirectoryId) {
        contentDirectory.CopyTo(service);
    } else if (serviceId == kRegistrarId) {
        registrar.CopyTo(service);
    }
    return S_OK;
}
