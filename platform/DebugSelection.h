#pragma once

#include <string>
#include <string_view>
#include <vector>

// Which diagnostics lines reach standard error, read from ORVELLA_DEBUG:
//   "pipeline:2,upnp:3"  each named category up to the given level, the others silent
//   "*:2,portal:4"        every category up to 2, the portal up to 4 (a later entry wins)
//   "1" (or any entry without a colon, the old on/off switch)  every category at kDefault
// A pattern may end in '*' ("plat*:3"). A level is 0 (silent) to 9; a malformed entry is
// ignored. Pure: no environment, no clock.
class DebugSelection {
public:
    static constexpr int kDefault = 3; // errors, warnings and notes; not per-frame detail

    DebugSelection() = default; // shows nothing
    static DebugSelection Parse(std::string_view spec);

    // The highest level shown for `category`; 0 when none.
    int ThresholdFor(std::string_view category) const;
    bool Shows(std::string_view category, int level) const {
        return level >= 1 && level <= ThresholdFor(category);
    }
    bool Empty() const { return rules_.empty(); }

private:
    struct Rule {
        std::string pattern;
        int level;
    };
    std::vector<Rule> rules_; // in the order given: the last match decides
};
