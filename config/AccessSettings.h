#pragma once

#include "config/AccessPolicy.h"
#include "config/AttributeReader.h"

#include <optional>
#include <pugixml.hpp>
#include <string>

// The <Access> element of the settings file: the policy and the allowed and blocked
// devices.
//
//   <Access policy="ask|known|allow">
//     <Allowed hardware="aa:bb:cc:dd:ee:ff" address="192.168.1.20" name="..." agent="..."/>
//     <Blocked address="192.168.1.31"/>
//   </Access>
struct AccessSettings {
    // nullopt: the file has no <Access>; each program then picks its own policy.
    std::optional<AccessMode> mode;
    AccessLists lists;
};

namespace configfile {

// Entries per list: enough for any household, small enough to check every request.
constexpr size_t kMaxAccessEntries = 256;
// Longest name or agent kept (characters without the terminating zero).
constexpr size_t kMaxAccessText = 256;

// Reads the first <Access> of `doc`, checking every value; a file without one gives a
// default AccessSettings. False (the problem recorded in `r`) on a bad value.
bool ReadAccess(const pugi::xml_document& doc, AttributeReader& r, AccessSettings& out);

// `text` with its <Access> element replaced by `settings` (or one added as the last child
// of the document's root element); every other byte stays. nullopt with `error` when the
// file's layout does not allow it.
std::optional<std::string> WithAccess(const std::string& text, const AccessSettings& settings,
                                      std::string& error);

} // namespace configfile
