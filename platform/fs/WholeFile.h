#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Reads a whole regular file. Never blocks on a FIFO or a device in the file's place (it is
// opened non-blocking and refused unless regular), and names a folder as a folder. Files
// larger than `maxBytes` are refused rather than read into memory. nullopt with `error` set
// (a reason without the path) on failure.
constexpr size_t kWholeFileMaxBytes = 64u << 20;
std::optional<std::string> ReadWholeFile(const std::string& path, std::string& error,
                                         size_t maxBytes = kWholeFileMaxBytes);
