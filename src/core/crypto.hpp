#pragma once
// Thin wrappers over OpenSSL for the primitives the program uses everywhere.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumidrel::core {

// Cryptographically random bytes; throws std::runtime_error if the source fails.
std::string random_bytes(std::size_t n);
// n random bytes as 2n lowercase hexadecimal digits.
std::string random_hex(std::size_t n_bytes);
std::string to_hex(std::string_view bytes);

std::string base64url_encode(std::string_view bytes, bool pad = true);
// Accepts padded or unpadded input; throws std::invalid_argument on bad input.
std::string base64url_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
// Standard alphabet with complete "=" padding; throws std::invalid_argument on
// anything else.
std::string base64_decode(std::string_view text);

std::string hmac_sha256(std::string_view key, std::string_view data);
std::string sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 of a file, read in 1 MiB blocks so memory
// does not grow with the file. Throws std::system_error when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);
// Comparison whose time does not depend on where the inputs differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace lumidrel::core
