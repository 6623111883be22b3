#pragma once

#include "platform/com/Dispatch.h"

#include <string>

// Implemented by a device object; the device host calls it after registering the device:
// Initialize once, then GetServiceObject for each service id of the description.
class IUPnPDeviceControl : public IUnknown {
public:
    static constexpr GUID kIid = MakeGuid("C15CFC32-7BC4-4F9F-ACA8-12360203EC8F");

    virtual HRESULT Initialize(const std::string& descriptionXml,
                               const std::string& deviceIdentifier,
                               const std::string& initString) = 0;
    // On a known service id *service receives the service object with one reference;
    // otherwise it is left as it was.
    virtual HRESULT GetServiceObject(const std::string& udn, const std::string& serviceId,
                                     IDispatch** service) = 0;
};
