#pragma once

#include "device/DidlDocuments.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The ContentDirectory's objects for one answer: the root container "0" holding every item
// (the live items first, then the shared files), and container "15", which lists the same
// items for control points that ask for it by number (it is not itself listed in "0", so
// the root shows no extra folder). Every answer is a complete DIDL-Lite document.
class ContentTable {
public:
    static constexpr const char* kRootId = "0";
    static constexpr const char* kVideoContainerId = "15";

    ContentTable(std::vector<ContentItem> items, std::string baseUrl);

    // Whether `id` names an object of the table.
    bool Has(const std::string& id) const;

    // The object itself; nullopt when there is none of that id.
    std::optional<std::string> Metadata(const std::string& id) const;

    struct Page {
        std::string didl;
        uint32_t returned = 0;
        uint32_t total = 0; // every child, whatever part of them the page holds
    };
    // The children from `start` on, at most `count` of them (0: all). An item has none;
    // nullopt when there is no object of that id.
    std::optional<Page> Children(const std::string& id, uint32_t start, uint32_t count) const;

private:
    const ContentItem* FindItem(const std::string& id) const;

    std::vector<ContentItem> items_;
    std::string baseUrl_;
};
