#pragma once

#include "platform/com/Dispatch.h"

// The library's type information: the member tables of its three dispatch interfaces,
// which the device host reads to map actions and state variables onto Invoke.
inline constexpr GUID LIBID_OVDeviceLib = MakeGuid("F75F1662-19AC-4135-8F3F-CC1C07995993");
inline constexpr const char* kOVDeviceLibName = "OVDeviceLib";
inline constexpr const char* kOVDeviceLibHelp = "OVDevice 1.0 Type Library";
inline constexpr const char* kOVDeviceLibVersion = "1.0";

const InterfaceInfo& ContentDirectoryServiceInfo();
const InterfaceInfo& ConnectionManagerServiceInfo();
const InterfaceInfo& RecieverRegistrarServiceInfo();

// Dispatch ids the ContentDirectory signals in its change event.
inline constexpr DISPID kDispidSystemUpdateID = 16;
inline constexpr DISPID kDispidContainerUpdateIDs = 17;
inline constexpr DISPID kDispidGetFeatureList = 22;
