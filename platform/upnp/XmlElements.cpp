/*
 * Finds description elements by local name: NameIs strips any prefix, Child takes the first
 * matching element child, and Text trims that child's text.
 */
#include "platform/upnp/XmlElements.h"

#include <cstring>

namespace upnpxml {

bool NameIs(const pugi::xml_node& node, const char* name) {
    const char* n = node.name();
    // Only the part after the last colon is compared, so "s:action" compares as "action".
    if (const char* colon = std::strrchr(n, ':')) {
        n = colon + 1;
    }
    return node.type() == pugi::node_element && std::strcmp(n, name) == 0;
}

pugi::xml_node Child(const pugi::xml_node& parent, const char* name) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
        if (NameIs(c, name)) {
            return c;
        }
    }
    return {};
}

std::string Text(const pugi::xml_node& parent, const char* name) {
    std::string t = Child(parent, name).child_value();
    size_t b = t.find_first_not_of(" \t\r\n");
    size_t e = t.find_last_not_of(" \t\r\n");
    // Text made only of white space gives an empty string.
    return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
}

} // namespace upnpxml
