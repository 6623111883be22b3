#pragma once

#include <string>

// Where the portal's restore token is kept between runs: it lets the desktop share the
// screen again without asking, so only its user may read it. The file is replaced whole
// (a new file renamed over the old), and the new file is created readable and writable by
// the user alone whatever the process's umask: at no moment is the token readable by others.
class RestoreTokenFile {
public:
    explicit RestoreTokenFile(std::string path) : path_(std::move(path)) {}

    // The kept token; "" when there is none (or no path).
    std::string Read() const;
    // False when the token could not be kept (the old one, if any, stays).
    bool Write(const std::string& token) const;

private:
    std::string path_;
};
