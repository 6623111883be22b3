// The attribute editor on any text: it changes only the values it is given, so the result
// parses wherever the input did, and each edited attribute reads back its new value.
#include "FuzzInput.h"
#include "config/ConfigFile.h"

#include <pugixml.hpp>

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t pick = in.Byte();
    const std::string value = (pick & 1) != 0 ? "1" : "0";
    std::string text = in.Rest();
    pugi::xml_document doc;
    constexpr unsigned kOptions = pugi::parse_full | pugi::parse_ws_pcdata;
    if (!doc.load_buffer(text.data(), text.size(), kOptions, pugi::encoding_utf8)) {
        return 0;
    }
    // Up to three elements, each given an attribute that may or may not be there yet.
    static const char* const kNames[] = {"full", "scale", "tv", "video", "a"};
    std::vector<configfile::AttributeEdit> edits;
    int n = 0;
    for (const pugi::xpath_node& x : doc.select_nodes("//*")) {
        if (n == 3) {
            break;
        }
        const pugi::xml_node node = x.node();
        const char* name = kNames[(pick >> (1 + n)) % 5];
        bool repeat = false;
        for (const auto& e : edits) {
            repeat = repeat ||
                     (e.tagOffset == static_cast<size_t>(node.offset_debug()) && e.name == name);
        }
        if (repeat) {
            continue;
        }
        edits.push_back({static_cast<size_t>(node.offset_debug()), name, value});
        ++n;
    }
    std::string error;
    std::string edited = text;
    if (!configfile::EditAttributes(edited, edits, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    pugi::xml_document after;
    FUZZ_CHECK(after.load_buffer(edited.data(), edited.size(), kOptions, pugi::encoding_utf8));
    // Same elements in the same order; each edited one now carries the value.
    pugi::xpath_node_set before = doc.select_nodes("//*");
    pugi::xpath_node_set now = after.select_nodes("//*");
    FUZZ_CHECK(before.size() == now.size());
    for (size_t i = 0; i < before.size(); ++i) {
        FUZZ_CHECK(std::strcmp(before[i].node().name(), now[i].node().name()) == 0);
        for (const auto& e : edits) {
            if (e.tagOffset == static_cast<size_t>(before[i].node().offset_debug())) {
                FUZZ_CHECK(value == now[i].node().attribute(e.name.c_str()).value());
            }
        }
    }
    return 0;
}
