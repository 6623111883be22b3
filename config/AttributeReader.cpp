/*
 * Checks attributes against their Field descriptions and turns the first failure into a message
 * with a line number. AttributeReader holds references to the file's text and the caller's error
 * string, and Fail writes that string only while it is empty. After the first problem, every later
 * read therefore returns false and records nothing. ReadValue picks its check by Form: words by
 * their place in a list, text by size, and numbers by parsing and then by range or list.
 */
#include "config/AttributeReader.h"

#include "config/ConfigFile.h"

#include <algorithm>

namespace configfile {

namespace {

const char* FormText(Form form) {
    switch (form) {
    case Form::Bool:
        return "a boolean (a number, true or false)";
    case Form::Unsigned:
        return "an unsigned number (0 to 4294967295)";
    case Form::Signed:
        return "a whole number";
    case Form::Text:
        return "text";
    case Form::Word:
        return "a word";
    }
    return "";
}

// Only numeric forms parse here. ReadValue has already returned for Text and Word, so their
// nullopt is never reported.
std::optional<int64_t> ParseNumber(Form form, std::string_view text) {
    switch (form) {
    case Form::Bool:
        if (auto b = ParseBool(text)) {
            return *b ? 1 : 0;
        }
        return std::nullopt;
    case Form::Unsigned:
        if (auto u = ParseUnsigned(text)) {
            return *u;
        }
        return std::nullopt;
    case Form::Signed:
        if (auto s = ParseSigned(text)) {
            return *s;
        }
        return std::nullopt;
    case Form::Text:
    case Form::Word:
        break;
    }
    return std::nullopt;
}

std::string AllowedText(int64_t min, int64_t max, std::span<const int64_t> allowed) {
    if (allowed.empty()) {
        // An allowed list, when given, replaces min and max in the message, as it does in the
        // check.
        return "outside the range the program accepts (" + std::to_string(min) + " to " +
               std::to_string(max) + ")";
    }
    std::string list;
    for (int64_t v : allowed) {
        list += (list.empty() ? "" : ", ") + std::to_string(v);
    }
    return "not one the program knows (" + list + ")";
}

} // namespace

size_t LineOf(const std::string& text, ptrdiff_t offset) {
    if (offset < 0) {
        return 0;
    }
    const size_t end = std::min(static_cast<size_t>(offset), text.size());
    return 1 + static_cast<size_t>(
                   std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(end), '\n'));
}

pugi::xml_node AttributeReader::Require(pugi::xml_node node, const char* what) {
    if (Ok() && !node) {
        // A null node makes Fail record the message without a line prefix.
        Fail(pugi::xml_node(), std::string("element <") + what + "> is missing");
    }
    return node;
}

void AttributeReader::Fail(pugi::xml_node node, const std::string& what) {
    if (!Ok()) {
        return;
    }
    error_ =
        node ? "line " + std::to_string(LineOf(text_, node.offset_debug())) + ": " + what : what;
}

bool AttributeReader::ReadValue(pugi::xml_node node, const char* name, Form form, int64_t min,
                                int64_t max, std::span<const int64_t> allowed, size_t textSize,
                                std::span<const char* const> words, const char* absent,
                                AttributeValue& out) {
    if (!Ok() || !node) {
        return false;
    }
    const std::string where = std::string("attribute \"") + name + "\" of <" + node.name() + ">";
    pugi::xml_attribute a = node.attribute(name);
    // With an absent text the attribute is optional: a left-out one is checked exactly as if it
    // had been written with that value.
    if (!a && absent == nullptr) {
        Fail(node, where + " is missing");
        return false;
    }
    const std::string_view text = a ? a.value() : absent;
    if (form == Form::Word) {
        const auto word = std::find(words.begin(), words.end(), text);
        if (word == words.end()) {
            std::string list;
            for (const char* w : words) {
                list += (list.empty() ? "" : ", ") + std::string(w);
            }
            Fail(node, where + " is \"" + std::string(text) + "\", which is not one the program " +
                           "knows (" + list + ")");
            return false;
        }
        // The number is the word's index; with kModeWords, "known" reads as 1.
        out.number = word - words.begin();
        out.text = text;
        return true;
    }
    if (form == Form::Text) {
        // textSize counts the terminating zero: with 18, a 17-character value passes and an
        // 18-character one fails with "at most 17 fit".
        if (textSize != 0 && text.size() >= textSize) {
            Fail(node, where + " is " + std::to_string(text.size()) + " characters long; at most " +
                           std::to_string(textSize - 1) + " fit");
            return false;
        }
        out.text = text;
        return true;
    }
    const std::optional<int64_t> number = ParseNumber(form, text);
    if (!number) {
        Fail(node, where + " is \"" + std::string(text) + "\", which is not " + FormText(form));
        return false;
    }
    // Booleans skip the range. A non-empty allowed list is checked instead of min and max, so
    // 44100 passes against kSampleRates whatever min and max hold.
    const bool inRange = allowed.empty()
                             ? (form == Form::Bool || (*number >= min && *number <= max))
                             : std::find(allowed.begin(), allowed.end(), *number) != allowed.end();
    if (!inRange) {
        Fail(node, where + " is \"" + std::string(text) + "\", which is " +
                       AllowedText(min, max, allowed));
        return false;
    }
    out.number = *number;
    return true;
}

} // namespace configfile
