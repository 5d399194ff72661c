// The system's CNG. The derived bytes equal OpenSSL's for the same input, so a stored hash verifies on either
// system.
#include "platform/Crypto.h"
#include "platform/win32/WinText.h"

#include <bcrypt.h>
#include <algorithm>
#include <climits>

namespace platform {

bool RandomBytes(uint8_t* out, size_t count) {
    return count <= ULONG_MAX &&
           BCryptGenRandom(nullptr, out, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

bool Pbkdf2HmacSha256(const std::string& password, const uint8_t* salt, size_t saltLength, uint32_t iterations,
                      uint8_t* out, size_t outLength) {
    if (password.size() > ULONG_MAX || saltLength > ULONG_MAX || outLength > ULONG_MAX || iterations == 0)
        return false;
    BCRYPT_ALG_HANDLE hmac = nullptr;
    if (BCryptOpenAlgorithmProvider(&hmac, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0)
        return false;
    // The function takes its inputs as writable pointers but does not write to them.
    const NTSTATUS status = BCryptDeriveKeyPBKDF2(
        hmac, reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())), static_cast<ULONG>(password.size()),
        const_cast<PUCHAR>(salt), static_cast<ULONG>(saltLength), iterations, out, static_cast<ULONG>(outLength), 0);
    BCryptCloseAlgorithmProvider(hmac, 0);
    return status == 0;
}

// BCryptHash would do it in one call, but only from Windows 10 on.
bool Sha256(const uint8_t* data, size_t size, uint8_t* out) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    for (size_t done = 0; ok && done < size;) {
        const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size - done, 1u << 30));
        ok = BCryptHashData(hash, const_cast<PUCHAR>(data + done), chunk, 0) == 0;
        done += chunk;
    }
    ok = ok && BCryptFinishHash(hash, out, 32, 0) == 0;
    if (hash)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}

} // namespace platform
