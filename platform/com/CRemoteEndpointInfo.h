#pragma once

#include "platform/com/ComPtr.h"
#include "platform/com/IUPnPRemoteEndpointInfo.h"
#include "platform/com/RefCount.h"

#include <map>
#include <string>

// A remote-endpoint object holding fixed string values, made by the device host for one
// action (and by tests).
class CRemoteEndpointInfo final : public IUPnPRemoteEndpointInfo {
public:
    // The object with "RemoteAddress" set to `remoteAddress`.
    static ComPtr<IUPnPRemoteEndpointInfo> Create(const std::string& remoteAddress);
    static ComPtr<IUPnPRemoteEndpointInfo> Create(std::map<std::string, std::string> values);

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT GetStringValue(const std::string& name, std::string* value) override;

private:
    explicit CRemoteEndpointInfo(std::map<std::string, std::string> values);
    ~CRemoteEndpointInfo() override = default;

    RefCount refs_;
    std::map<std::string, std::string> values_;
};
