/*
 * Builds the type information of the library's three dispatch interfaces, one member table each.
 * Each table pairs a dispatch id with a member's name, its kind (method or property), its value
 * type, its parameters and a help string. The device host reads these tables to match UPnP actions
 * and state variables to Invoke calls. Each function builds its table on its first call, as a
 * function-local static; C++ makes that first initialisation thread-safe. Later calls return the
 * same object.
 */
#include "device/OVDeviceLib.h"

#include "device/IConnectionManagerService.h"
#include "device/IContentDirectoryService.h"
#include "device/IRecieverRegistrarService.h"

namespace {

// Short aliases keep each parameter entry on one readable line: a name, then its type, then its
// direction.
constexpr ParamDir In = ParamDir::In;
constexpr ParamDir Out = ParamDir::Out;
constexpr VarType Str = VarType::String;
constexpr VarType I4 = VarType::Int32;
constexpr VarType UI4 = VarType::UInt32;

// A method's return type is Empty because every result travels through its Out parameters; the
// HRESULT is not described here.
MemberInfo Method(DISPID id, const char* name, std::vector<ParamInfo> params, const char* help) {
    return MemberInfo{id, name, MemberKind::Method, VarType::Empty, std::move(params), help};
}

// A property has no parameters; its type is the type of the state variable's value.
MemberInfo Property(DISPID id, const char* name, VarType type, const char* help) {
    return MemberInfo{id, name, MemberKind::Property, type, {}, help};
}

} // namespace

// Ids 1 to 23 each appear once. Browse lists its parameters in the same order as the interface's
// Browse arguments. Its first parameter is typed Unknown to carry the IUnknown pointer, and UI4
// and I4 stand for the uint32_t and int32_t arguments. SystemUpdateID, ContainerUpdateIDs and
// X_GetFeatureList take their ids from named constants because other code refers to them by
// number. The change event signals ids 16 and 17, so renumbering those entries changes what the
// event reports. The constants keep the ids in sequence between their neighbours.
const InterfaceInfo& ContentDirectoryServiceInfo() {
    static const InterfaceInfo info{
        "IContentDirectoryService",
        IContentDirectoryService::kIid,
        "IContentDirectoryService Interface",
        {
            Method(1, "GetSearchCapabilities", {{"SearchCaps", Str, Out}},
                   "method GetSearchCapabilities"),
            Method(2, "GetSortCapabilities", {{"SortCaps", Str, Out}},
                   "method GetSortCapabilities"),
            Method(3, "GetSystemUpdateID", {{"id", UI4, Out}}, "method GetSystemUpdateID"),
            Method(4, "Browse",
                   {{"punkRemoteEndpointInfo", VarType::Unknown, In},
                    {"ObjectID", Str, In},
                    {"BrowseFlag", Str, In},
                    {"Filter", Str, In},
                    {"StartingIndex", UI4, In},
                    {"RequestedCount", UI4, In},
                    {"SortCriteria", Str, In},
                    {"Result", Str, Out},
                    {"NumberReturned", UI4, Out},
                    {"TotalMatches", UI4, Out},
                    {"UpdateID", UI4, Out}},
                   "method Browse"),
            Property(5, "A_ARG_TYPE_ObjectID", Str, "property A_ARG_TYPE_ObjectID"),
            Property(6, "A_ARG_TYPE_Result", Str, "property A_ARG_TYPE_Result"),
            Property(7, "A_ARG_TYPE_SearchCriteria", Str, "property A_ARG_TYPE_SearchCriteria"),
            Property(8, "A_ARG_TYPE_BrowseFlag", Str, "property A_ARG_TYPE_BrowseFlag"),
            Property(9, "A_ARG_TYPE_Filter", Str, "property A_ARG_TYPE_Filter"),
            Property(10, "A_ARG_TYPE_SortCriteria", Str, "property A_ARG_TYPE_SortCriteria"),
            Property(11, "A_ARG_TYPE_Index", UI4, "property A_ARG_TYPE_Index"),
            Property(12, "A_ARG_TYPE_Count", UI4, "property A_ARG_TYPE_Count"),
            Property(13, "A_ARG_TYPE_UpdateID", UI4, "property A_ARG_TYPE_UpdateID"),
            Property(14, "SearchCapabilities", Str, "property SearchCapabilities"),
            Property(15, "SortCapabilities", Str, "property SortCapabilities"),
            Property(kDispidSystemUpdateID, "SystemUpdateID", UI4, "property SystemUpdateID"),
            Property(kDispidContainerUpdateIDs, "ContainerUpdateIDs", Str,
                     "property ContainerUpdateIDs"),
            Method(18, "Search",
                   {{"ContainerID", Str, In},
                    {"SearchCriteria", Str, In},
                    {"Filter", Str, In},
                    {"StartingIndex", UI4, In},
                    {"RequestedCount", UI4, In},
                    {"SortCriteria", Str, In},
                    {"Result", Str, Out},
                    {"NumberReturned", UI4, Out},
                    {"TotalMatches", UI4, Out},
                    {"UpdateID", UI4, Out}},
                   "method Search"),
            Method(19, "AddFile", {{"key", Str, In}, {"file", Str, In}, {"mimeType", Str, In}},
                   "Add file"),
            Method(20, "SetPort", {{"port", I4, In}}, "SetPort"),
            Method(21, "SetClientInfo", {{"ip", Str, In}, {"contentType", I4, In}},
                   "SetClientInfo"),
            Method(kDispidGetFeatureList, "X_GetFeatureList", {{"FeatureList", Str, Out}},
                   "method X_GetFeatureList"),
            Property(23, "A_ARG_TYPE_Featurelist", Str, "property A_ARG_TYPE_Featurelist"),
        }};
    // The reference stays valid until the program exits, so callers may keep it.
    return info;
}

// GetCurrentConnectionInfo takes ConnectionID as its one In parameter, followed by seven Out
// parameters in the order of the interface's arguments. The state variables follow as properties 4
// to 13, with the connection, transport and rendering-control ids typed I4.
const InterfaceInfo& ConnectionManagerServiceInfo() {
    static const InterfaceInfo info{
        "IConnectionManagerService",
        IConnectionManagerService::kIid,
        "IConnectionManagerService Interface",
        {
            Method(1, "GetCurrentConnectionIDs", {{"ConnectionIDs", Str, Out}},
                   "method GetCurrentConnectionIDs"),
            Method(2, "GetProtocolInfo", {{"Source", Str, Out}, {"Sink", Str, Out}},
                   "method GetProtocolInfo"),
            Method(3, "GetCurrentConnectionInfo",
                   {{"ConnectionID", I4, In},
                    {"RcsID", I4, Out},
                    {"AVTransportID", I4, Out},
                    {"ProtocolInfo", Str, Out},
                    {"PeerConnectionManager", Str, Out},
                    {"PeerConnectionID", I4, Out},
                    {"Direction", Str, Out},
                    {"Status", Str, Out}},
                   "method GetCurrentConnectionInfo"),
            Property(4, "SourceProtocolInfo", Str, "property SourceProtocolInfo"),
            Property(5, "SinkProtocolInfo", Str, "property SinkProtocolInfo"),
            Property(6, "CurrentConnectionIDs", Str, "property CurrentConnectionIDs"),
            Property(7, "A_ARG_TYPE_ConnectionStatus", Str, "property A_ARG_TYPE_ConnectionStatus"),
            Property(8, "A_ARG_TYPE_ConnectionManager", Str,
                     "property A_ARG_TYPE_ConnectionManager"),
            Property(9, "A_ARG_TYPE_Direction", Str, "property A_ARG_TYPE_Direction"),
            Property(10, "A_ARG_TYPE_ProtocolInfo", Str, "property A_ARG_TYPE_ProtocolInfo"),
            Property(11, "A_ARG_TYPE_ConnectionID", I4, "property A_ARG_TYPE_ConnectionID"),
            Property(12, "A_ARG_TYPE_AVTransportID", I4, "property A_ARG_TYPE_AVTransportID"),
            Property(13, "A_ARG_TYPE_RcsID", I4, "property A_ARG_TYPE_RcsID"),
        }};
    return info;
}

// RegisterDevice takes its request and returns its response as Bytes, the type matching the byte
// vectors of the interface method. IsAuthorized and IsValidated share one shape: a device id in
// and an I4 result out. The four update-id properties are UI4 counters.
const InterfaceInfo& RecieverRegistrarServiceInfo() {
    static const InterfaceInfo info{
        "IRecieverRegistrarService",
        IRecieverRegistrarService::kIid,
        "IRecieverRegistrarService Interface",
        {
            Method(1, "IsAuthorized", {{"DeviceID", Str, In}, {"Result", I4, Out}},
                   "method IsAuthorized"),
            Method(2, "IsValidated", {{"DeviceID", Str, In}, {"Result", I4, Out}},
                   "method IsValidated"),
            Method(3, "RegisterDevice",
                   {{"RegistrationReqMsg", VarType::Bytes, In},
                    {"RegistrationResMsg", VarType::Bytes, Out}},
                   "method RegisterDevice"),
            Property(4, "A_ARG_TYPE_DeviceID", Str, "property A_ARG_TYPE_DeviceID"),
            Property(5, "A_ARG_TYPE_Result", I4, "property A_ARG_TYPE_Result"),
            Property(6, "A_ARG_TYPE_RegistrationReqMsg", VarType::Bytes,
                     "property A_ARG_TYPE_RegistrationReqMsg"),
            Property(7, "A_ARG_TYPE_RegistrationRespMsg", VarType::Bytes,
                     "property A_ARG_TYPE_RegistrationRespMsg"),
            Property(8, "AuthorizationGrantedUpdateID", UI4,
                     "property AuthorizationGrantedUpdateID"),
            Property(9, "AuthorizationDeniedUpdateID", UI4, "property AuthorizationDeniedUpdateID"),
            Property(10, "ValidationSucceededUpdateID", UI4,
                     "property ValidationSucceededUpdateID"),
            Property(11, "ValidationRevokedUpdateID", UI4, "property ValidationRevokedUpdateID"),
        }};
    // The table is a static object, so the returned reference can be kept across calls.
    return info;
}
