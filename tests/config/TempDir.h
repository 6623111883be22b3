/*
 * Gives a test its own new folder under /tmp, created by mkdtemp when the object is built. Files
 * are written and read by name relative to it, and missing parent folders are created first. The
 * destructor deletes the whole tree.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>

// A temporary folder removed with everything in it when the test ends.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/ovtest.XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload means a failed removal cannot throw out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // The folder with a trailing slash.
    std::string Path() const { return path_ + "/"; }

    void Write(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(Path() + name).parent_path());
        std::ofstream(Path() + name, std::ios::binary) << text;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(Path() + name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Path() + name); }

private:
    std::string path_;
};
