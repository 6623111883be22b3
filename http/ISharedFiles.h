#pragma once

#include <string>

// What the request handler needs of the server's published files: a name to path lookup.
// Called on connection threads; the implementation serialises against publishing.
class ISharedFiles {
public:
    virtual ~ISharedFiles() = default;
    // The path published under `name`; false when none is.
    virtual bool FindSharedFile(const std::string& name, std::string& path) const = 0;
};
