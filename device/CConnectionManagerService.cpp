/*
 * Answers ConnectionManager actions with fixed values: the one connection id "0", empty protocol
 * lists, and connection info that names no peer. Invoke first lets ResolveInvoke check the call
 * against the service's type info, then routes by dispatch id to the typed methods and copies
 * their out values back into the argument slots. Event subscriptions are kept by the
 * CEventSinkHolder, and the object holds a library lock from construction to destruction.
 */
#include "device/CConnectionManagerService.h"

#include "device/CModule.h"
#include "device/OVDeviceLib.h"

ComPtr<CConnectionManagerService> CConnectionManagerService::Create() {
    return ComPtr<CConnectionManagerService>(new CConnectionManagerService());
}

CConnectionManagerService::CConnectionManagerService() {
    CModule::Lock();
}

CConnectionManagerService::~CConnectionManagerService() {
    CModule::Unlock();
}

const InterfaceInfo* CConnectionManagerService::GetTypeInfo() {
    return &ConnectionManagerServiceInfo();
}

HRESULT CConnectionManagerService::GetIDsOfNames(const std::string& name, DISPID* dispid) {
    return LookUpDispId(ConnectionManagerServiceInfo(), name, dispid);
}

HRESULT CConnectionManagerService::Invoke(DISPID dispid, InvokeKind kind,
                                          std::vector<Variant>& args, Variant* result) {
    // A failed check returns here, before the switch reads or writes any argument slot.
    HRESULT hr = ResolveInvoke(ConnectionManagerServiceInfo(), dispid, kind, args, result, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    switch (dispid) {
    case 1: {
        std::string ids;
        hr = GetCurrentConnectionIDs(&ids);
        // The out value is written back into the argument slot at its position in the action.
        args[0] = Variant(std::move(ids));
        return hr;
    }
    case 2: {
        std::string source, sink;
        hr = GetProtocolInfo(&source, &sink);
        args[0] = Variant(std::move(source));
        args[1] = Variant(std::move(sink));
        return hr;
    }
    case 3: {
        int32_t rcs = 0, avt = 0, peerId = 0;
        std::string protocolInfo, peerManager, direction, status;
        // args[0] carries the requested ConnectionID in and slots 1 to 7 take the out values;
        // every id gets the same answer because the id is not read.
        hr = GetCurrentConnectionInfo(*args[0].AsInt32(), &rcs, &avt, &protocolInfo, &peerManager,
                                      &peerId, &direction, &status);
        args[1] = Variant(rcs);
        args[2] = Variant(avt);
        args[3] = Variant(std::move(protocolInfo));
        args[4] = Variant(std::move(peerManager));
        args[5] = Variant(peerId);
        args[6] = Variant(std::move(direction));
        args[7] = Variant(std::move(status));
        return hr;
    }
    default:
        return S_OK; // the properties: no value
    }
}

HRESULT CConnectionManagerService::GetCurrentConnectionIDs(std::string* ConnectionIDs) {
    if (ConnectionIDs == nullptr) {
        return E_POINTER;
    }
    *ConnectionIDs = "0";
    return S_OK;
}

HRESULT CConnectionManagerService::GetProtocolInfo(std::string* Source, std::string* Sink) {
    if (Source == nullptr || Sink == nullptr) {
        return E_POINTER;
    }
    // Both lists are emptied, so no protocol is announced for either direction.
    Source->clear();
    Sink->clear();
    return S_OK;
}

HRESULT CConnectionManagerService::GetCurrentConnectionInfo(
    int32_t /*ConnectionID*/, int32_t* RcsID, int32_t* AVTransportID, std::string* ProtocolInfo,
    std::string* PeerConnectionManager, int32_t* PeerConnectionID, std::string* Direction,
    std::string* Status) {
    if (RcsID == nullptr || AVTransportID == nullptr || ProtocolInfo == nullptr ||
        PeerConnectionManager == nullptr || PeerConnectionID == nullptr || Direction == nullptr ||
        Status == nullptr) {
        return E_POINTER;
    }
    *RcsID = 0;
    *AVTransportID = 0;
    ProtocolInfo->clear();
    PeerConnectionManager->clear();
    *PeerConnectionID = -1;
    *Direction = "Input";
    *Status = "OK";
    return S_OK;
}

HRESULT CConnectionManagerService::Advise(IUnknown* subscriber) {
    return eventSink.Advise(subscriber);
}

HRESULT CConnectionManagerService::Unadvise(IUnknown* /*subscriber*/) {
    // The subscriber argument is not used: the holder drops whatever sink it has.
    return eventSink.Unadvise();
}
