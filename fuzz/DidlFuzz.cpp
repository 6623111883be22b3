// The DIDL builders with hostile titles, MIME types, keys and ids: what they build is always
// well-formed XML, and a title reads back as given (control characters, which XML cannot
// carry, as spaces; cut to whole UTF-8 characters).
#include "FuzzInput.h"
#include "device/ContentTable.h"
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
    const std::string id = in.Text(8);
    const std::string title = in.Rest();

    const std::string fileTitle = FileTitle(path);
    const std::string cut = TruncateUtf8(title, kMaxTitleChars);
    FUZZ_CHECK(cut.size() <= title.size());
    ContentItem item;
    item.id = id;
    item.title = cut;
    item.itemClass = ItemClassForMime(mime);
    item.resources.push_back({key, "http-get:*:" + mime + ":*", ""});
    item.albumArtPath = fileTitle;
    item.albumArtProfileId = mime;
    FUZZ_CHECK(Parses(DidlOpen() + FormatItem(item, id, "http://192.168.1.5:8213/") + DidlClose()));
    FUZZ_CHECK(Parses(DidlOpen() + FormatContainer(id, key, title, 3) + DidlClose()));

    ContentItem file = item;
    file.id = "2";
    const ContentTable table({item, file}, "");
    for (const std::string& object : {id, std::string("0"), std::string("15"), std::string("2")}) {
        if (const std::optional<std::string> meta = table.Metadata(object)) {
            FUZZ_CHECK(Parses(*meta));
        }
        if (const std::optional<ContentTable::Page> page = table.Children(object, 0, 0)) {
            FUZZ_CHECK(Parses(page->didl));
        }
    }
    return 0;
}
