#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Dotted-decimal IPv4 text. Addresses are in host byte order everywhere in the program
// (ntohl what a socket address holds), so 127.0.0.1 is 0x7F000001.

// "a.b.c.d" of `hostOrder`.
std::string FormatIpv4(uint32_t hostOrder);
// Strict "a.b.c.d" (each part 0..255, at most three digits); nullopt otherwise.
std::optional<uint32_t> ParseIpv4(const std::string& text);
