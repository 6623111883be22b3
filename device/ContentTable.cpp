/*
 * Answers ContentDirectory queries from a fixed list of items and a base URL, both given at
 * construction. Two ids, the root and the video container, are containers recognised by value
 * alone. Every other id is looked up among the items by a linear search. Metadata and Children
 * each wrap their output in a complete DIDL-Lite document, so even an empty listing is a
 * well-formed answer.
 */
#include "device/ContentTable.h"

#include <algorithm>

namespace {

constexpr const char* kRootTitle = "Root";
constexpr const char* kVideoContainerTitle = "Video";
// The root's parent, as DIDL-Lite marks the top of the tree.
constexpr const char* kNoParent = "-1";

bool IsContainer(const std::string& id) {
    return id == ContentTable::kRootId || id == ContentTable::kVideoContainerId;
}

} // namespace

ContentTable::ContentTable(std::vector<ContentItem> items, std::string baseUrl)
    : items_(std::move(items)), baseUrl_(std::move(baseUrl)) {}

const ContentItem* ContentTable::FindItem(const std::string& id) const {
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&id](const ContentItem& item) { return item.id == id; });
    // The first match wins, so when two items share an id only the earlier one can ever be found.
    return it == items_.end() ? nullptr : &*it;
}

bool ContentTable::Has(const std::string& id) const {
    return IsContainer(id) || FindItem(id) != nullptr;
}

std::optional<std::string> ContentTable::Metadata(const std::string& id) const {
    std::string body;
    if (id == kRootId) {
        // childCount is the number of items only, because container "15" is not listed under the
        // root.
        body = FormatContainer(kRootId, kNoParent, kRootTitle, items_.size());
    } else if (id == kVideoContainerId) {
        body = FormatContainer(kVideoContainerId, kRootId, kVideoContainerTitle, items_.size());
    } else if (const ContentItem* item = FindItem(id)) {
        body = FormatItem(*item, kRootId, baseUrl_);
    } else {
        return std::nullopt;
    }
    return DidlOpen() + body + DidlClose();
}

std::optional<ContentTable::Page> ContentTable::Children(const std::string& id, uint32_t start,
                                                         uint32_t count) const {
    if (!Has(id)) {
        return std::nullopt;
    }
    Page page;
    page.didl = DidlOpen();
    if (IsContainer(id)) {
        page.total = static_cast<uint32_t>(items_.size());
        const size_t first = std::min<size_t>(start, items_.size());
        // Example: with ten items, start 8 and count 5 give first 8 and last min(10, 13) = 10, so
        // returned is 2 and total is 10. A start of 12 is clamped to first = last = 10, which
        // gives an empty page that still reports total 10.
        const size_t last =
            count == 0 ? items_.size() : std::min<size_t>(items_.size(), first + count);
        for (size_t i = first; i < last; ++i) {
            // An item has one parent, the root, wherever it is listed.
            page.didl += FormatItem(items_[i], kRootId, baseUrl_);
        }
        page.returned = static_cast<uint32_t>(last - first);
    }
    page.didl += DidlClose();
    return page;
}
