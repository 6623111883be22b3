/*
 * Manages one temporary folder. Create makes a fresh one under $TMPDIR, or /tmp when that is unset
 * or empty. CopyFiles and WriteFile fill it, and Clear empties it. Remove deletes it with its
 * content and is run by Create, by move-assignment and by the destructor. A move hands the path
 * over and leaves the source empty, so no two objects ever hold the same folder.
 */
#include "platform/upnp/PrivateWebRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

PrivateWebRoot::~PrivateWebRoot() {
    Remove();
}

PrivateWebRoot::PrivateWebRoot(PrivateWebRoot&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

PrivateWebRoot& PrivateWebRoot::operator=(PrivateWebRoot&& other) noexcept {
    if (this != &other) {
        // The folder held before is deleted before the other's is taken, so it is not left on
        // disk. The self-check keeps a self-move from deleting its own folder.
        Remove();
        path_ = std::exchange(other.path_, std::string());
    }
    return *this;
}

bool PrivateWebRoot::Create(std::string* error) {
    // Calling Create on a live root deletes the old folder first, so each call yields a new, empty
    // one.
    Remove();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvella-upnp-XXXXXX";
    // mkdtemp rewrites the trailing X's in place in pattern's buffer, so pattern then holds the
    // real path.
    if (::mkdtemp(pattern.data()) == nullptr) { // mkdtemp creates it 0700
        *error = "cannot create the web folder " + pattern;
        return false;
    }
    path_ = pattern;
    return true;
}

bool PrivateWebRoot::CopyFiles(const std::string& from, const std::vector<std::string>& paths,
                               std::string* error) {
    for (const std::string& rel : paths) {
        fs::path source = fs::path(from) / rel;
        fs::path target = fs::path(path_) / rel;
        std::error_code ec;
        // A failure here shows up as copy_file failing below, which then reports the source path.
        fs::create_directories(target.parent_path(), ec);
        if (!fs::is_regular_file(source, ec) ||
            !fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec)) {
            *error = "cannot copy " + source.string();
            return false;
        }
    }
    return true;
}

bool PrivateWebRoot::WriteFile(const std::string& name, const std::string& text,
                               std::string* error) {
    fs::path target = fs::path(path_) / name;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The stream is tested after close, so a failed open, write or flush all end in the same
    // error.
    if (!out) {
        *error = "cannot write " + target.string();
        return false;
    }
    return true;
}

void PrivateWebRoot::Clear() {
    if (path_.empty()) {
        return;
    }
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(path_, ec)) {
        fs::remove_all(e.path(), ec);
    }
}

void PrivateWebRoot::Remove() {
    if (!path_.empty()) {
        std::error_code ec;
        fs::remove_all(path_, ec);
        path_.clear();
    }
}
