#pragma once
// Text at the Windows calls: the program keeps UTF-8 inside, the system's wide functions take UTF-16. For the
// code that talks to Windows (platform/win32/ and the Win32 front end); the Windows build defines these.
#include <cstddef>
#include <string>

namespace platform {

std::wstring Wide(const std::string& text);
std::string Utf8(const wchar_t* text, size_t length);
std::string Utf8(const std::wstring& text);

} // namespace platform
