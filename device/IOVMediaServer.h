#pragma once

#include "platform/com/Unknown.h"

#include <cstdint>
#include <string>

// Identifiers of the device library's creatable class.
inline constexpr GUID CLSID_MediaServer = MakeGuid("34FAA57C-7A55-4BB1-9C01-629032477F65");
inline constexpr const char* kMediaServerProgId = "OVDevice.MediaServer.1";

// The custom interface between the tray program and the device object: the HTTP server's
// port and the files it shares. Header only; the tray program links nothing of the
// device library and reaches the object through CreateComInstance.
class IOVMediaServer : public IUnknown {
public:
    static constexpr GUID kIid = MakeGuid("BBFDEAD4-C93F-4A18-9AD6-5EAFC02BD34C");

    // `key`: the name the HTTP server serves the file under ("<n>.ov"); `file`: its full
    // path; `mime`: its MIME type. S_OK unless the content directory cannot be reached.
    virtual HRESULT AddFile(const std::string& key, const std::string& file,
                            const std::string& mime) = 0;
    // The HTTP server's port; call before the device host initialises the object.
    virtual HRESULT Init(int32_t port) = 0;
    // Records a client's content type (a device profile's multiplexer type).
    virtual HRESULT SetClientInfo(const std::string& ip, int32_t contentType) = 0;
};
