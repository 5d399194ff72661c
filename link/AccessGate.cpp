/*
 * Guards commands with a password kept as a salted PBKDF2 hash in an INI file. CheckAccess asks
 * through AskPassword, whose verifier opens the store at storePath and lets VerifyAccessPassword
 * derive a hash from the typed text with the stored salt and count, then compare.
 * SetAccessPassword writes the values that path reads, so the keys, the hash length and the
 * character rule must stay the same on both sides. One correct entry sets AccessGranted, and while
 * it is set CheckAccess does not ask.
 */
#include "link/AccessGate.h"

#include <filesystem>
#include <locale>
#include <optional>
#include <vector>

#include "link/LinkDialogs.h"
#include "platform/Crypto.h"
#include "util/Hex.h"
#include "util/IniFls.h"
#include "util/KXError.h"
#include "util/UserIO.h"

bool AccessGranted = false;

namespace {

constexpr const char* Section = "Access";
constexpr const char* SaltKey = "Salt";
constexpr const char* HashKey = "Hash";
constexpr const char* IterationsKey = "Iterations";

constexpr size_t SaltSize = 16;
constexpr size_t HashSize = 32;
// Slow enough that a stolen INI file does not give away a ten-character password quickly.
constexpr int32_t Iterations = 200000;
// Counted in code points, not bytes: ten Cyrillic letters take 20 bytes of UTF-8 and still fit.
constexpr size_t MaxPasswordChars = 10;

std::string storePath;

// Code points of a UTF-8 text; false on a malformed sequence.
bool DecodeUtf8(const std::string& text, std::u32string& out) {
    out.clear();
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        // The last byte of the sequence is at i + extra and must lie inside the text, or the loop
        // below would read past its end.
        if (extra > 0 && i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: D0 9F starts with 0x10, then 0x10 << 6 | 0x1F
            // gives 0x41F.
            cp = cp << 6 | (c & 0x3F);
        }
        // The smallest code point each length may encode, indexed by the number of continuation
        // bytes. C0 80 decodes to 0, below 0x80, and is refused as overlong; surrogates and values
        // above 0x10FFFF are refused too.
        const char32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.push_back(cp);
        i += 1 + extra;
    }
    return true;
}

// Letters and digits of any script where the system knows Unicode's classes; ASCII and Cyrillic otherwise.
bool IsLetterOrDigit(char32_t cp) {
    // Built once, on first use. The constructor throws when the system lacks this locale, and the
    // empty optional then selects the fixed ranges below.
    static const std::optional<std::locale> unicode = []() -> std::optional<std::locale> {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }();
    // A narrower wchar_t would cut off code points above 0xFFFF and classify a different
    // character.
    if (unicode && sizeof(wchar_t) >= 4)
        return std::use_facet<std::ctype<wchar_t>>(*unicode).is(std::ctype_base::alnum, static_cast<wchar_t>(cp));
    return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') ||
           (cp >= 0x0400 && cp <= 0x0481) || (cp >= 0x048A && cp <= 0x04FF);
}

std::vector<unsigned char> Derive(const std::string& text, const std::vector<unsigned char>& salt, int iterations) {
    std::vector<unsigned char> hash(HashSize);
    // The count can come from the file; the test comes before the cast, which would turn a
    // negative count into a huge unsigned one.
    if (iterations <= 0 || !platform::Pbkdf2HmacSha256(text, salt.data(), salt.size(),
                                                       static_cast<uint32_t>(iterations), hash.data(), hash.size()))
        throw KXError("PBKDF2 failed", ErrorKind::System);
    return hash;
}

// Compares in a time that does not depend on where the first difference is.
bool SameBytes(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    if (a.size() != b.size())
        return false;
    // All differences are gathered without an early exit, and volatile keeps the compiler from
    // shortening the loop.
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

struct StoredHash {
    std::vector<unsigned char> Salt;
    std::vector<unsigned char> Hash;
    int32_t Iterations = 0;
};

// Missing or malformed values count as no password. A hash of 31 bytes is refused here, since
// Derive gives 32 and could not match it. On false, stored may be partly filled and must not be
// used.
bool ReadStored(const TMIniFile& store, StoredHash& stored) {
    stored.Iterations = store.ReadInteger(Section, IterationsKey, 0);
    return stored.Iterations > 0 && ParseHexBytes(store.ReadString(Section, SaltKey, ""), stored.Salt) &&
           !stored.Salt.empty() && ParseHexBytes(store.ReadString(Section, HashKey, ""), stored.Hash) &&
           stored.Hash.size() == HashSize;
}

// The configured store's verdict on a typed text; a store that is not there holds no password.
bool MatchesConfiguredPassword(const std::string& typed) {
    // With the error code, a path that cannot be examined yields false instead of an exception.
    std::error_code ec;
    if (storePath.empty() || !std::filesystem::is_regular_file(storePath, ec))
        return false;
    const TMIniFile store(storePath);
    return VerifyAccessPassword(store, typed);
}

} // namespace

void SetAccessStorePath(const std::string& path) {
    storePath = path;
}
const std::string& AccessStorePath() {
    return storePath;
}

bool IsValidAccessPassword(const std::string& text) {
    std::u32string cps;
    if (!DecodeUtf8(text, cps) || cps.empty() || cps.size() > MaxPasswordChars)
        return false;
    for (char32_t cp : cps)
        if (!IsLetterOrDigit(cp))
            return false;
    return true;
}

// Validation, salt and derivation all come before the update, so a failure in one of them leaves
// the old password in place.
void SetAccessPassword(TMIniFile& store, const std::string& text) {
    if (!IsValidAccessPassword(text))
        throw KXError(MsgBadPasswordForm);
    std::vector<unsigned char> salt(SaltSize);
    if (!platform::RandomBytes(salt.data(), salt.size()))
        throw KXError("No random bytes from the system", ErrorKind::System);
    const std::vector<unsigned char> hash = Derive(text, salt, Iterations);
    // One update: another program setting the password at the same time leaves its three keys or these, never a
    // salt of one beside the hash of the other.
    store.Update([&] {
        store.WriteInteger(Section, IterationsKey, Iterations);
        store.WriteString(Section, SaltKey, HexBytes(salt, HexCase::Upper));
        store.WriteString(Section, HashKey, HexBytes(hash, HexCase::Upper));
    });
}

bool AccessPasswordSet(const TMIniFile& store) {
    StoredHash stored;
    return ReadStored(store, stored);
}

bool VerifyAccessPassword(const TMIniFile& store, const std::string& typed) {
    StoredHash stored;
    // Nothing else could have been stored, and an empty text is what Cancel gives.
    if (!ReadStored(store, stored) || !IsValidAccessPassword(typed))
        return false;
    // The stored count is used, not the constant, so raising Iterations keeps passwords already
    // stored valid.
    const std::vector<unsigned char> hash = Derive(typed, stored.Salt, stored.Iterations);
    return SameBytes(hash, stored.Hash);
}

bool AskPassword(const std::string& message, const std::function<bool(const std::string&)>& verifier) {
    std::string typed;
    // The verifier runs after Cancel as well, so text the dialog may have left behind is cleared
    // first.
    if (!LinkDialogs().AskPassword(message, typed))
        typed.clear();
    return verifier(typed);
}

bool CheckAccess() {
    if (AccessGranted)
        return true;
    if (AskPassword(MsgAccessRequired, MatchesConfiguredPassword)) {
        AccessGranted = true;
        return true;
    }
    // Cancel also ends here, because the empty text fails verification. The flag stays false, so
    // the next call asks again.
    ShowError(MsgWrongPassword);
    return false;
}
