// Browse with hostile arguments (object id, flag, the renderer's address) on a service
// holding hostile shared files and a hostile user name: it always answers (an unknown
// object with the error 701), and every document it answers with is well-formed XML.
#include "FuzzInput.h"
#include "device/CContentDirectoryService.h"
#include "platform/com/CRemoteEndpointInfo.h"
#include "platform/com/UPnPError.h"

#include <pugixml.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const std::string user = in.Text(300);
    ContentDirectoryEnvironment env;
    env.addressTable = [](int*) -> std::optional<std::vector<Ipv4Address>> {
        return std::vector<Ipv4Address>{{"eth0", 0xC0A80105, 0xFFFFFF00},
                                        {"wlan0", 0x0A000002, 0xFF000000}};
    };
    env.appdataFolder = [] { return std::string(); };
    env.userName = [user] { return user; };
    ComPtr<CContentDirectoryService> service = CContentDirectoryService::Create(env);
    service->SetPort(static_cast<int32_t>(in.U32()));
    const int files = in.Byte() % 4;
    for (int i = 0; i < files; ++i) {
        const std::string key = in.Text(64);
        const std::string path = in.Text(400);
        const std::string mime = in.Text(64);
        service->AddFile(key, path, mime);
    }
    while (!in.Empty()) {
        const std::string objectId = in.Text(8);
        const std::string flag = (in.Byte() & 1) != 0 ? "BrowseDirectChildren" : in.Text(24);
        const std::string remote = in.Text(20);
        ComPtr<IUPnPRemoteEndpointInfo> info = CRemoteEndpointInfo::Create(remote);
        std::optional<std::string> result;
        uint32_t returned = 0;
        uint32_t total = 0;
        uint32_t updateId = 0;
        const HRESULT hr =
            service->Browse(info.Get(), objectId, flag, in.Text(16), in.U32(), in.U32(),
                            in.Text(16), &result, &returned, &total, &updateId);
        FUZZ_CHECK(hr == S_OK || UPnPActionErrorCode(hr) == 701);
        if (result) {
            pugi::xml_document doc;
            FUZZ_CHECK(doc.load_buffer(result->data(), result->size()));
        }
    }
    return 0;
}
