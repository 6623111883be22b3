#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Reading the settings file's attributes as a table describes them, with the first problem
// recorded as a message a user can act on (line, element, attribute and value).
namespace configfile {

// The value forms of the file (see ConfigFile.h for their exact text).
// Word: one of a field's `words`, its number being the word's place in that list.
enum class Form { Bool, Unsigned, Signed, Text, Word };

// One attribute's value after reading: booleans as 0 or 1, numbers as read, text as is.
struct AttributeValue {
    int64_t number = 0;
    std::string text;
};

// One attribute of the file: where it is, its form, the values the program can run with,
// and where the value goes.
template <typename Target> struct Field {
    const char* element; // element name (for a profile: a child of <Device>; nullptr: <Device>)
    const char* attribute;
    Form form;
    int64_t min = 0; // numbers: inclusive range
    int64_t max = 0;
    std::span<const int64_t> allowed{}; // numbers: when not empty, the only values allowed
    size_t textSize = 0; // text: size of the fixed field with its terminating zero (0: any)
    void (*store)(Target&, const AttributeValue&) = nullptr;
    std::span<const char* const> words{}; // Word: the texts allowed
    const char* absent = nullptr; // when set, the attribute may be left out and reads as this
};

class AttributeReader {
public:
    // `text` is the file's text (for line numbers); `error` receives the first problem.
    AttributeReader(const std::string& text, std::string& error) : text_(text), error_(error) {}

    bool Ok() const { return error_.empty(); }

    // `node`, or a recorded "element <what> is missing" when it is null.
    pugi::xml_node Require(pugi::xml_node node, const char* what);

    // Reads `field`'s attribute of `node` into `out`; false (with the problem recorded) when
    // it is missing, not in its form or outside its range. Does nothing after a problem.
    template <typename Target>
    bool Read(pugi::xml_node node, const Field<Target>& field, AttributeValue& out) {
        return ReadValue(node, field.attribute, field.form, field.min, field.max, field.allowed,
                         field.textSize, field.words, field.absent, out);
    }

    // Records `what`, prefixed with the line of `node` when there is one.
    void Fail(pugi::xml_node node, const std::string& what);

private:
    bool ReadValue(pugi::xml_node node, const char* name, Form form, int64_t min, int64_t max,
                   std::span<const int64_t> allowed, size_t textSize,
                   std::span<const char* const> words, const char* absent, AttributeValue& out);

    const std::string& text_;
    std::string& error_;
};

// Line (from 1) of a byte offset of `text`; 0 for a negative offset.
size_t LineOf(const std::string& text, ptrdiff_t offset);

} // namespace configfile
