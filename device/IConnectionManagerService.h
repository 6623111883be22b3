/*
 * Declares the ConnectionManager service as an abstract dispatch interface. Each method reports
 * success or failure in its HRESULT and returns its answers through output pointers.
 */
#pragma once

#include "platform/com/Dispatch.h"

#include <cstdint>
#include <string>

// The ConnectionManager service's interface: fixed answers, no state.
class IConnectionManagerService : public IDispatch {
public:
    // Identifies this interface for QueryInterface and is paired with its member table in the type
    // information.
    static constexpr GUID kIid = MakeGuid("1459CA9E-D0E6-4C70-8BE0-141BD9FA526C");

    virtual HRESULT GetCurrentConnectionIDs(std::string* ConnectionIDs) = 0;
    virtual HRESULT GetProtocolInfo(std::string* Source, std::string* Sink) = 0;
    // ConnectionID is the only input; the other seven pointers receive that connection's details.
    virtual HRESULT GetCurrentConnectionInfo(int32_t ConnectionID, int32_t* RcsID,
                                             int32_t* AVTransportID, std::string* ProtocolInfo,
                                             std::string* PeerConnectionManager,
                                             int32_t* PeerConnectionID, std::string* Direction,
                                             std::string* Status) = 0;
};
