/*
 * Converts bytes to hex text and back; the digest text comes from the same encoder, in its default
 * lower case.
 */
#include "util/Hex.h"

#include "platform/Crypto.h"
#include "util/KXError.h"

std::string HexBytes(const uint8_t* bytes, size_t size, HexCase letters) {
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High nibble first: 0x3A appends '3', then 'a'.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>& bytes) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    // An even length keeps text[i + 1] in range below; empty text passes and gives no bytes.
    if (text.size() % 2 != 0)
        return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        // Bytes parsed before a bad digit stay in the output.
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::string Sha256Hex(const uint8_t* data, size_t size) {
    uint8_t digest[32];
    // The digest is uninitialised until this succeeds, so failure must throw before it is encoded.
    if (!platform::Sha256(data, size, digest))
        throw KXError("Не удалось вычислить SHA-256.", ErrorKind::System);
    return HexBytes(digest, sizeof digest);
}
