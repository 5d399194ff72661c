#include "win32gui/WinStepHost.h"

#include <commdlg.h>

#include <filesystem>
#include <vector>

#include "forms/Forms.h"
#include "platform/WideText.h"

namespace wingui {

using platform::Utf8;
using platform::Wide;

bool TWinStepHost::ChooseFirmwareFile(std::string& path) {
    return Choose(forms::FirmwareFileDialog, FirmwareFolder, path);
}

bool TWinStepHost::ChooseSettingsFile(std::string& path) {
    return Choose(forms::SettingsFileDialog, std::string(), path);
}

bool TWinStepHost::Choose(const forms::FileDialog& kind, const std::string& folder, std::string& path) {
    // The type list: pairs of display text and pattern, each ended by a zero, the whole by another.
    std::wstring filter = Wide(kind.Filter);
    filter.push_back(L'\0');
    filter += Wide(kind.Pattern);
    filter.push_back(L'\0');
    const std::wstring initialFolder = Wide(folder);
    std::vector<wchar_t> chosen(32768, L'\0');

    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner_;
    dialog.lpstrFilter = filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = chosen.data();
    dialog.nMaxFile = static_cast<DWORD>(chosen.size());
    dialog.lpstrInitialDir = initialFolder.empty() ? nullptr : initialFolder.c_str();
    dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_ENABLESIZING;
    if (!GetOpenFileNameW(&dialog))
        return false;
    path = Utf8(std::wstring(chosen.data()));
    // The process follows the user into the folder of the file chosen: a settings file saved afterwards, named
    // without a folder, lands beside the files the user works with.
    SetCurrentDirectoryW(std::filesystem::path(chosen.data()).parent_path().c_str());
    return true;
}

} // namespace wingui
