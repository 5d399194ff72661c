/*
 * Passes random bytes, PBKDF2 and SHA-256 to OpenSSL, keeping no state; true means OpenSSL
 * returned 1.
 */
#include "platform/Crypto.h"

#include <climits>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace platform {

bool RandomBytes(uint8_t* out, size_t count) {
    return count <= INT_MAX && RAND_bytes(out, static_cast<int>(count)) == 1;
}

bool Pbkdf2HmacSha256(const std::string& password, const uint8_t* salt, size_t saltLength, uint32_t iterations,
                      uint8_t* out, size_t outLength) {
    // OpenSSL takes these as int, so larger values are refused before the casts could turn them
    // negative.
    if (password.size() > INT_MAX || saltLength > INT_MAX || iterations > INT_MAX || outLength > INT_MAX)
        return false;
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltLength),
                             static_cast<int>(iterations), EVP_sha256(), static_cast<int>(outLength), out) == 1;
}

// The caller's buffer must hold 32 bytes; no length is passed to check it.
bool Sha256(const uint8_t* data, size_t size, uint8_t* out) {
    return EVP_Digest(data, size, out, nullptr, EVP_sha256(), nullptr) == 1;
}

} // namespace platform
