/*
 * Backs a remote-endpoint object with a fixed map from names to strings. The single-address
 * factory builds the map with one "RemoteAddress" entry, and a lookup copies a found value out.
 */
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

HRESULT CRemoteEndpointInfo::GetStringValue(const std::string& name, std::string* value) {
    // A null output pointer gives E_POINTER and an unknown name gives E_INVALIDARG; in both cases
    // *value is left untouched.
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
