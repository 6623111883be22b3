/*
 * Reads and writes the <Access> element of the settings file. ReadAccess checks every value
 * through AttributeReader and fills AccessSettings. WithAccess works the other way: it parses the
 * text only to find where <Access> is, or where it should go. It then splices in the text
 * ElementText builds, so every other byte of the file stays, and returns the result only if it
 * parses again.
 */
#include "config/AccessSettings.h"

#include "platform/net/Ipv4Text.h"

#include <cstring>

namespace configfile {

namespace {

// The order is the enum's, checked below, so a Word's place in this list can be cast straight to
// AccessMode in ReadAccess.
constexpr const char* kModeWords[] = {"ask", "known", "allow"};
static_assert(static_cast<int>(AccessMode::Ask) == 0 && static_cast<int>(AccessMode::Known) == 1 &&
              static_cast<int>(AccessMode::Allow) == 2);

// The policy has no absent text, so an <Access> element without it fails to read.
const Field<AccessSettings> kPolicy{"Access", "policy", Form::Word, 0,         0,
                                    {},       0,        nullptr,    kModeWords};
// Every attribute may be left out and reads as "", and ReadEntry then requires a hardware or an
// address. The sizes count the terminating zero: 18 holds the 17 characters of aa:bb:cc:dd:ee:ff,
// and 16 the 15 of 255.255.255.255.
const Field<AccessEntry> kEntryFields[] = {
    {nullptr, "hardware", Form::Text, 0, 0, {}, 18, nullptr, {}, ""},
    {nullptr, "address", Form::Text, 0, 0, {}, 16, nullptr, {}, ""},
    {nullptr, "name", Form::Text, 0, 0, {}, kMaxAccessText + 1, nullptr, {}, ""},
    {nullptr, "agent", Form::Text, 0, 0, {}, kMaxAccessText + 1, nullptr, {}, ""},
};

// Values are read in table order, so v[0] to v[3] are hardware, address, name and agent. The first
// failure stops the read with its problem already recorded.
bool ReadEntry(pugi::xml_node node, AttributeReader& r, AccessEntry& out) {
    AttributeValue v[4];
    for (size_t i = 0; i < 4; ++i) {
        if (!r.Read(node, kEntryFields[i], v[i])) {
            return false;
        }
    }
    // The hardware is stored in canonical lower case, so matching compares one spelling. The
    // address is kept as written once ParseIpv4 accepts it.
    out.hardware = CanonicalHardwareAddress(v[0].text);
    if (!v[0].text.empty() && out.hardware.empty()) {
        r.Fail(node, "<" + std::string(node.name()) + "> hardware is \"" + v[0].text +
                         "\", which is not a hardware address (aa:bb:cc:dd:ee:ff)");
        return false;
    }
    if (!v[1].text.empty() && !ParseIpv4(v[1].text)) {
        r.Fail(node, "<" + std::string(node.name()) + "> address is \"" + v[1].text +
                         "\", which is not an IPv4 address");
        return false;
    }
    if (out.hardware.empty() && v[1].text.empty()) {
        r.Fail(node, "<" + std::string(node.name()) +
                         "> names no device: it needs a hardware or an address");
        return false;
    }
    out.address = v[1].text;
    out.name = v[2].text;
    out.agent = v[3].text;
    return true;
}

bool ReadList(pugi::xml_node access, const char* name, AttributeReader& r,
              std::vector<AccessEntry>& out) {
    for (pugi::xml_node node : access.children(name)) {
        // Checked before each element is read, so the 257th entry of a list fails rather than
        // being dropped.
        if (out.size() == kMaxAccessEntries) {
            r.Fail(node, std::string("more than ") + std::to_string(kMaxAccessEntries) + " <" +
                             name + "> entries");
            return false;
        }
        AccessEntry entry;
        if (!ReadEntry(node, r, entry)) {
            return false;
        }
        out.push_back(std::move(entry));
    }
    return true;
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control characters would not survive a reading; they never name a device.
            out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
    }
    return out;
}

std::string EntryText(const char* tag, const AccessEntry& e) {
    std::string s = std::string("<") + tag;
    if (!e.hardware.empty()) {
        s += " hardware=\"" + Escape(e.hardware) + "\"";
    }
    if (!e.address.empty()) {
        s += " address=\"" + Escape(e.address) + "\"";
    }
    // Name and agent are cut to kMaxAccessText bytes before escaping, so the value reads back
    // within the reader's limit of kMaxAccessText + 1 with the zero.
    if (!e.name.empty()) {
        s += " name=\"" + Escape(e.name.substr(0, kMaxAccessText)) + "\"";
    }
    if (!e.agent.empty()) {
        s += " agent=\"" + Escape(e.agent.substr(0, kMaxAccessText)) + "\"";
    }
    return s + "/>";
}

std::string ElementText(const AccessSettings& settings, const std::string& indent) {
    // Settings without a mode are written as "ask", so the written element always carries a
    // policy.
    std::string s = std::string("<Access policy=\"") +
                    AccessModeName(settings.mode.value_or(AccessMode::Ask)) + "\"";
    if (settings.lists.allowed.empty() && settings.lists.blocked.empty()) {
        return s + "/>";
    }
    // The start tag gets no indent of its own because it lands where text is already placed.
    // Entries go two blanks deeper than the closing tag.
    s += ">\n";
    for (const AccessEntry& e : settings.lists.allowed) {
        s += indent + "  " + EntryText("Allowed", e) + "\n";
    }
    for (const AccessEntry& e : settings.lists.blocked) {
        s += indent + "  " + EntryText("Blocked", e) + "\n";
    }
    return s + indent + "</Access>";
}

// The blanks between the start of the line and `at`; "" when other text precedes it.
std::string IndentBefore(const std::string& text, size_t at) {
    // E.g. with `at` on the '<' of a line holding two blanks then <Access, begin steps back to the
    // newline and the result is the two blanks. In "x <Access" it stops at 'x' and gives "".
    size_t begin = at;
    while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) {
        --begin;
    }
    if (begin > 0 && text[begin - 1] != '\n') {
        return {};
    }
    return text.substr(begin, at - begin);
}

// End (one past '>') of the start tag whose '<' is at `lt`, quotes honoured; npos when the
// tag does not end. `empty` tells "<x/>".
size_t StartTagEnd(const std::string& text, size_t lt, bool& empty) {
    char quote = 0;
    // Quotes are tracked so that a '>' inside an attribute value does not end the tag. A quote
    // closes only on the same character that opened it.
    for (size_t i = lt + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            empty = text[i - 1] == '/';
            return i + 1;
        }
    }
    return std::string::npos;
}

} // namespace

bool ReadAccess(const pugi::xml_document& doc, AttributeReader& r, AccessSettings& out) {
    // Reset first, so a file without <Access> leaves mode as nullopt and both lists empty instead
    // of keeping the caller's earlier values.
    out = AccessSettings{};
    const pugi::xml_node access = doc.find_node([](pugi::xml_node n) {
        return n.type() == pugi::node_element && std::strcmp(n.name(), "Access") == 0;
    });
    if (!access) {
        return true;
    }
    AttributeValue policy;
    if (!r.Read(access, kPolicy, policy)) {
        return false;
    }
    out.mode = static_cast<AccessMode>(policy.number);
    return ReadList(access, "Allowed", r, out.lists.allowed) &&
           ReadList(access, "Blocked", r, out.lists.blocked);
}

std::optional<std::string> WithAccess(const std::string& text, const AccessSettings& settings,
                                      std::string& error) {
    pugi::xml_document doc;
    // Parsed only to locate elements; every change is made on the original text.
    if (!doc.load_buffer(text.data(), text.size(), pugi::parse_full | pugi::parse_ws_pcdata,
                         pugi::encoding_utf8)) {
        error = "not valid XML";
        return std::nullopt;
    }
    std::string out = text;
    const pugi::xml_node access = doc.find_node([](pugi::xml_node n) {
        return n.type() == pugi::node_element && std::strcmp(n.name(), "Access") == 0;
    });
    if (access) {
        // The parser reports the offset of the name, just after '<'.
        const size_t lt = static_cast<size_t>(access.offset_debug()) - 1;
        bool empty = false;
        size_t end = StartTagEnd(text, lt, empty);
        if (end != std::string::npos && !empty) {
            // Its children are empty elements whose values cannot hold '<': the first end
            // tag after the start tag is its own.
            const size_t close = text.find("</Access", end);
            end = close == std::string::npos ? close : text.find('>', close);
            end = end == std::string::npos ? end : end + 1;
        }
        // Makes sure the parser's offset really lands on a '<' of this text before anything is
        // replaced.
        if (lt >= text.size() || text[lt] != '<' || end == std::string::npos) {
            error = "its <Access> element cannot be found in the text";
            return std::nullopt;
        }
        // The whole old element, start tag through end tag, is replaced, and the new one takes the
        // old element's indentation.
        out.replace(lt, end - lt, ElementText(settings, IndentBefore(text, lt)));
    } else {
        const pugi::xml_node root = doc.document_element();
        const std::string closing = std::string("</") + root.name();
        const size_t close = text.rfind(closing);
        if (!root || close == std::string::npos) {
            error = "the root element has no end tag to add <Access> before";
            return std::nullopt;
        }
        const size_t rootLt = static_cast<size_t>(root.offset_debug()) - 1;
        const std::string indent = IndentBefore(text, rootLt) + "  ";
        // E.g. in text ending in a newline and then </Settings>, the end tag starts its line, so
        // the element, indented two blanks past the root, goes in as a line of its own just before
        // it. An end tag sharing its line with other text gets the element directly in front of
        // it, with no line break.
        const bool ownLine =
            !IndentBefore(text, close).empty() || (close > 0 && text[close - 1] == '\n');
        if (ownLine) {
            const size_t lineStart = close - IndentBefore(text, close).size();
            out.insert(lineStart, indent + ElementText(settings, indent) + "\n");
        } else {
            out.insert(close, ElementText(settings, indent));
        }
    }
    // Only text that parses again is returned; otherwise the caller's file stays unchanged.
    if (pugi::xml_document check;
        !check.load_buffer(out.data(), out.size(), pugi::parse_full | pugi::parse_ws_pcdata,
                           pugi::encoding_utf8)) {
        error = "its layout cannot take the <Access> element; it was left as it is";
        return std::nullopt;
    }
    return out;
}

} // namespace configfile
