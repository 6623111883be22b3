#pragma once

#include "platform/com/Dispatch.h"

#include <cstdint>
#include <string>
#include <vector>

// The media receiver registrar's interface: every device counts as authorized and validated.
class IRecieverRegistrarService : public IDispatch {
public:
    static constexpr GUID kIid = MakeGuid("87AC8710-5CC0-4451-B1AD-CBBF78D7A17C");

    virtual HRESULT IsAuthorized(const std::string& DeviceID, int32_t* Result) = 0;
    virtual HRESULT IsValidated(const std::string& DeviceID, int32_t* Result) = 0;
    // Writes nothing into the response.
    virtual HRESULT RegisterDevice(const std::vector<uint8_t>& RegistrationReqMsg,
                                   std::vector<uint8_t>* RegistrationResMsg) = 0;
};
