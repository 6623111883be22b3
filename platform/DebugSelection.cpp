/*
 * Parses a comma-separated debug spec into an ordered list of pattern and level rules, then
 * answers per category by scanning those rules from the last one back. A later matching entry
 * therefore overrides an earlier one. An entry without a colon becomes a catch-all rule at
 * kDefault.
 */
#include "platform/DebugSelection.h"

namespace {

// Only spaces and tabs are stripped; any other whitespace stays part of the name or level.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool Matches(std::string_view pattern, std::string_view category) {
    // A trailing '*' turns the rest into a prefix, so "plat*" matches both "platform" and "plat",
    // and a bare "*" leaves an empty prefix that matches every category; a '*' anywhere else is
    // compared literally.
    if (!pattern.empty() && pattern.back() == '*') {
        pattern.remove_suffix(1);
        return category.substr(0, pattern.size()) == pattern;
    }
    return pattern == category;
}

} // namespace

DebugSelection DebugSelection::Parse(std::string_view spec) {
    DebugSelection selection;
    while (!spec.empty()) {
        const size_t comma = spec.find(',');
        const std::string_view entry = Trim(spec.substr(0, comma));
        // The spec advances past the comma before the empty-entry check, so "a:1,,b:2" cannot loop
        // forever; once no comma is left, spec becomes empty and the loop ends.
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (entry.empty()) {
            continue;
        }
        // Splitting at the last colon makes the level the final field, so a pattern may itself
        // contain colons.
        const size_t colon = entry.rfind(':');
        if (colon == std::string_view::npos) {
            selection.rules_.push_back({"*", kDefault});
            continue;
        }
        const std::string_view pattern = Trim(entry.substr(0, colon));
        const std::string_view level = Trim(entry.substr(colon + 1));
        // The level must be exactly one digit: "upnp:10" and "upnp:x" are both dropped.
        if (pattern.empty() || level.size() != 1 || level[0] < '0' || level[0] > '9') {
            continue;
        }
        selection.rules_.push_back({std::string(pattern), level[0] - '0'});
    }
    return selection;
}

int DebugSelection::ThresholdFor(std::string_view category) const {
    // For "*:2,portal:4", "portal" reaches its own rule first and gets 4, while "upnp" falls
    // through to "*" and gets 2.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (Matches(it->pattern, category)) {
            return it->level;
        }
    }
    // With no matching rule the threshold is 0, so Shows rejects every level for that category.
    return 0;
}
