#pragma once
#include <functional>
#include <string>

class TMIniFile;

inline constexpr const char* MsgAccessRequired = "Данная команда будет выполняться только после ввода пароля!";
inline constexpr const char* MsgWrongPassword = "Неверный пароль!";
inline constexpr const char* MsgBadPasswordForm = "Пароль должен состоять из 1-10 букв или цифр.";

// Process-wide flag of the access gate: false at start, set by a correct password or by code granting access.
extern bool AccessGranted;

// True when the caller may go on; asks for the password until one correct entry in the process.
bool CheckAccess();
// Shows the password dialog with `message` and hands the typed text (empty after Cancel) to `verifier`;
// returns its verdict.
bool AskPassword(const std::string& message, const std::function<bool(const std::string&)>& verifier);

// The access password is a setting of the host's INI file, kept only as a random salt and a slow salted hash
// (section "Access", keys "Salt", "Hash", "Iterations"). The host names the file; until it does, or while the
// file holds no password, the gate refuses every entry.
void SetAccessStorePath(const std::string& path);
const std::string& AccessStorePath();

// One to ten letters or digits: what the password dialog lets a user type.
bool IsValidAccessPassword(const std::string& text);
// Stores a fresh salt and the hash of `text`. Throws KXError with MsgBadPasswordForm when `text` is not a
// valid password (nothing is written then), or the store's error when the file cannot be written.
void SetAccessPassword(TMIniFile& store, const std::string& text);
// Whether `store` holds a usable password hash.
bool AccessPasswordSet(const TMIniFile& store);
// Whether `typed` is the stored password; false when none is stored.
bool VerifyAccessPassword(const TMIniFile& store, const std::string& typed);
