#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bytes as hex text, and back; SHA-256 digests in the text every file and record of this system writes them in.
// (A number's "0x00FF" form is HexText, util/ProcHelpers.h.)

enum class HexCase { Lower, Upper };

// Two hex digits per byte, in order, without separators: "00ff10" for {0x00, 0xFF, 0x10}.
std::string HexBytes(const uint8_t* bytes, size_t size, HexCase letters = HexCase::Lower);
inline std::string HexBytes(const std::vector<uint8_t>& bytes, HexCase letters = HexCase::Lower) {
    return HexBytes(bytes.data(), bytes.size(), letters);
}
// The bytes of text that HexBytes wrote, in either case; false (`bytes` unspecified) for an odd length or a
// character that is no hex digit.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>& bytes);

// The SHA-256 of the bytes as 64 lower-case hex digits. Throws KXError (System) when the system cannot compute it.
std::string Sha256Hex(const uint8_t* data, size_t size);
inline std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
    return Sha256Hex(bytes.data(), bytes.size());
}
