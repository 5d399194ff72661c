#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The system's cryptographic random source; false when it fails.
bool RandomBytes(uint8_t* out, size_t count);

// PBKDF2 with HMAC-SHA256 (RFC 8018) of `password` over `salt`, `outLength` bytes into `out`; false on failure.
// OpenSSL on Linux, CNG on Windows: both give the same bytes, so a stored hash verifies on either system.
bool Pbkdf2HmacSha256(const std::string& password, const uint8_t* salt, size_t saltLength, uint32_t iterations,
                      uint8_t* out, size_t outLength);

// SHA-256 of `size` bytes into the 32 bytes at `out`; false on failure. OpenSSL on Linux, CNG on Windows.
bool Sha256(const uint8_t* data, size_t size, uint8_t* out);

} // namespace platform
