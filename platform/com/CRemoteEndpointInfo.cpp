#include "platform/com/CRemoteEndpointInfo.h"

ComPtr<IUPnPRemoteEndpointInfo> CRemoteEndpointInfo::Create(const std::string& remoteAddress) {
    return Create(std::map<std::string, std::string>{{"RemoteAddress", remoteAddress}});
}

ComPtr<IUPnPRemoteEndpointInfo>
CRemoteEndpointInfo::Create(std::map<std::string, std::string> values) {
    return ComPtr<IUPnPRemoteEndpointInfo>(new CRemoteEndpointInfo(std::move(values)));
}

CRemoteEndpointInfo::CRemoteEndpointInfo(std::map<std::string, std::string> values)
    : values_(std::move(values)) {}

HRESULT CRemoteEndpointInfo::QueryInterface(const GUID& iid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    if (iid == IUnknown::kIid || iid == IUPnPRemoteEndpointInfo::kIid) {
        *out = static_cast<IUPnPRemoteEndpointInfo*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

uint32_t CRemoteEndpointInfo::AddRef() {
    return refs_.Increment();
}

uint32_t CRemoteEndpointInfo::Release() {
    uint32_t n = refs_.Decrement();
    if (n == 0) {
        delete this;
    }
    return n;
}

HRESULT CRemoteEndpointInfo::GetStringValue(const std::string& name, std::string* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    auto it = values_.find(name);
    if (it == values_.end()) {
        return E_INVALIDARG;
    }
    *value = it->second;
    return S_OK;
}
