#pragma once

#include <string>
#include <vector>

// The folder the host's web server serves. Every file in it is public, so it is a fresh
// private folder (0700, below $TMPDIR) that holds copies of exactly the files the
// description names, never the resource folder itself. Removed with its content on
// destruction. Move-only.
class PrivateWebRoot {
public:
    PrivateWebRoot() = default;
    ~PrivateWebRoot();
    PrivateWebRoot(PrivateWebRoot&& other) noexcept;
    PrivateWebRoot& operator=(PrivateWebRoot&& other) noexcept;
    PrivateWebRoot(const PrivateWebRoot&) = delete;
    PrivateWebRoot& operator=(const PrivateWebRoot&) = delete;

    // Makes the folder; false (with a reason) when it cannot.
    bool Create(std::string* error);
    // Copies each relative path from `from` to the same relative path here. False with
    // the path that could not be read or written.
    bool CopyFiles(const std::string& from, const std::vector<std::string>& paths,
                   std::string* error);
    // Writes `text` as the file `name` (a plain file name). False with a reason.
    bool WriteFile(const std::string& name, const std::string& text, std::string* error);
    // Removes every file copied so far, keeping the folder.
    void Clear();
    const std::string& Path() const { return path_; }

private:
    void Remove();
    std::string path_; // ends without '/'; empty when not created
};
