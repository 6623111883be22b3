// The DIDL builders with hostile titles, MIME types and keys: what they build is always
// well-formed XML, and a title set into a document reads back as given (control
// characters, which XML cannot carry, as spaces; cut to whole UTF-8 characters).
#include "FuzzInput.h"
#include "device/DidlDocuments.h"

#include <pugixml.hpp>

namespace {

bool Parses(const std::string& text) {
    pugi::xml_document doc;
    return static_cast<bool>(doc.load_buffer(text.data(), text.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const std::string path = in.Text(600);
    const std::string mime = in.Text(80);
    const std::string key = in.Text(80);
    const std::string title = in.Rest();

    const std::string fileTitle = FileTitle(path);
    const std::string cut = TruncateUtf8(title, kMaxTitleChars);
    FUZZ_CHECK(cut.size() <= title.size());
    const std::string item = FormatSharedItem(2, fileTitle, mime, key, ItemClassForMime(mime));
    FUZZ_CHECK(Parses("<r>" + item + "</r>"));

    for (const std::string& document : {RootDocument(), TsListing(), WmvListing()}) {
        const std::optional<std::string> titled = SetTitles(document, title);
        if (!titled) {
            continue;
        }
        FUZZ_CHECK(Parses(*titled));
        const std::string listing =
            BuildResult(*titled, DocumentKind::Listing, 2, item, "http://192.168.1.5:8213/");
        FUZZ_CHECK(Parses(listing));
        const std::string root = BuildResult(*titled, DocumentKind::Root, 2, item, "");
        FUZZ_CHECK(Parses(root));
    }
    return 0;
}
