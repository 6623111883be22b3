#pragma once

#include "platform/com/Dispatch.h"

#include <cstdint>
#include <optional>
#include <string>

// The ContentDirectory service's interface: dispatch for the device host, direct calls for
// the device object. Properties without a value are reached only through Invoke.
class IContentDirectoryService : public IDispatch {
public:
    static constexpr GUID kIid = MakeGuid("DBC6DB5B-82F8-4F6F-9C4D-9377FD687542");

    virtual HRESULT GetSearchCapabilities(std::string* SearchCaps) = 0;
    virtual HRESULT GetSortCapabilities(std::string* SortCaps) = 0;
    // Answers the current id, then advances it.
    virtual HRESULT GetSystemUpdateID(uint32_t* id) = 0;
    // An unknown object id fails with the UPnP error 701 (see platform/com/UPnPError.h) and
    // leaves the outputs as they were.
    virtual HRESULT Browse(IUnknown* punkRemoteEndpointInfo, const std::string& ObjectID,
                           const std::string& BrowseFlag, const std::string& Filter,
                           uint32_t StartingIndex, uint32_t RequestedCount,
                           const std::string& SortCriteria, std::optional<std::string>* Result,
                           uint32_t* NumberReturned, uint32_t* TotalMatches,
                           uint32_t* UpdateID) = 0;
    virtual HRESULT get_A_ARG_TYPE_UpdateID(uint32_t* value) = 0;
    virtual HRESULT get_SystemUpdateID(uint32_t* value) = 0;
    virtual HRESULT get_ContainerUpdateIDs(std::string* value) = 0;
    virtual HRESULT AddFile(const std::string& key, const std::string& file,
                            const std::string& mimeType) = 0;
    virtual HRESULT SetPort(int32_t port) = 0;
    virtual HRESULT SetClientInfo(const std::string& ip, int32_t contentType) = 0;
    // Samsung's feature list, declared in the service description as X_GetFeatureList.
    virtual HRESULT X_GetFeatureList(std::string* FeatureList) = 0;
};
