/*
 * Converts text between UTF-8 and the system's UTF-16. Each direction calls the system twice,
 * first for the length and then to fill a string of that size.
 */
#include "platform/WideText.h"

#include <windows.h>

namespace platform {

std::wstring Wide(const std::string& text) {
    // The system call treats a length of 0 as an error, so empty text returns before it.
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string Utf8(const wchar_t* text, size_t length) {
    if (length == 0)
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), n, nullptr, nullptr);
    return utf8;
}

std::string Utf8(const std::wstring& text) {
    return Utf8(text.data(), text.size());
}

} // namespace platform
