#pragma once

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"

// The C entry points an in-process server library exports (looked up with dlsym):
//   HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out);
//   HRESULT DllCanUnloadNow();                  S_OK when nothing holds the library
//   HRESULT DllRegisterServer();                machine scope
//   HRESULT DllUnregisterServer();              machine scope
//   HRESULT DllInstall(bool install, const char* cmdLine);   cmdLine "user": user scope
using DllGetClassObjectFn = HRESULT (*)(const GUID&, const GUID&, void**);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
using DllInstallFn = HRESULT (*)(bool, const char*);

inline constexpr const char* kDllGetClassObjectName = "DllGetClassObject";
inline constexpr const char* kDllCanUnloadNowName = "DllCanUnloadNow";
inline constexpr const char* kDllRegisterServerName = "DllRegisterServer";
inline constexpr const char* kDllUnregisterServerName = "DllUnregisterServer";
inline constexpr const char* kDllInstallName = "DllInstall";
