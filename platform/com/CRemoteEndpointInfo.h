#pragma once

#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/IUPnPRemoteEndpointInfo.h"

#include <map>
#include <string>

// A remote-endpoint object holding fixed string values, made by the device host for one
// action (and by tests).
class CRemoteEndpointInfo final : public ComObject<CRemoteEndpointInfo, IUPnPRemoteEndpointInfo> {
public:
    // The object with "RemoteAddress" set to `remoteAddress`.
    static ComPtr<IUPnPRemoteEndpointInfo> Create(const std::string& remoteAddress);
    static ComPtr<IUPnPRemoteEndpointInfo> Create(std::map<std::string, std::string> values);

    HRESULT GetStringValue(const std::string& name, std::string* value) override;

private:
    explicit CRemoteEndpointInfo(std::map<std::string, std::string> values);
    ~CRemoteEndpointInfo() override = default;

    std::map<std::string, std::string> values_;
};
