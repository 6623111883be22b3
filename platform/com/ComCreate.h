#pragma once

#include "platform/com/ClassRegistry.h"
#include "platform/com/Unknown.h"

// Creates an object of a registered class in this process: looks up the library named by
// the class's InprocServer32 entry, loads it (kept loaded for the process's lifetime),
// asks its DllGetClassObject for the class factory and lets that make the object.
// Run it on the apartment that is to own the object.
// Failures: REGDB_E_CLASSNOTREG (no entry), CO_E_DLLNOTFOUND (the library does not load),
// CO_E_ERRORINDLL (no DllGetClassObject), or the library's own code.
HRESULT CreateComInstance(const ClassRegistry& registry, const GUID& clsid, IUnknown* outer,
                          const GUID& iid, void** out);
// The same with ClassRegistry::Default().
HRESULT CreateComInstance(const GUID& clsid, IUnknown* outer, const GUID& iid, void** out);
