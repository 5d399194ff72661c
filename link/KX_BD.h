#pragma once
#include <cstdint>
#include <functional>
#include <string>

class TMIniFile;

// A menu item of the host program that a device can join. Items created through it belong to the menu.
class IMenuItem {
public:
    virtual ~IMenuItem() = default;
    // Creates an item captioned `caption`, owned by this item, appended at its end.
    virtual IMenuItem* AddItem(const std::string& caption) = 0;
    virtual std::string Caption() const = 0;
    // "(None)" gives no shortcut; otherwise text such as "Ctrl+S".
    virtual void SetShortCut(const std::string& text) = 0;
    virtual void SetHelpContext(int32_t context) = 0;
    virtual void SetOnClick(std::function<void()> handler) = 0;
};

// Root of the device chain: caption, INI section, optional menu items, and the settings hooks.
class TKXBaseDevice {
public:
    TKXBaseDevice(IMenuItem* primaryMenu, IMenuItem* secondaryMenu);
    virtual ~TKXBaseDevice() = default;
    TKXBaseDevice(const TKXBaseDevice&) = delete;
    TKXBaseDevice& operator=(const TKXBaseDevice&) = delete;

    bool TurnedOn = false;
    std::string SettingsSection;
    IMenuItem* PrimaryMenu = nullptr;
    bool UsePrimaryMenu = false;
    IMenuItem* PrimaryItem = nullptr;
    IMenuItem* SecondaryMenu = nullptr;
    bool UseSecondaryMenu = false;
    IMenuItem* SecondaryItem = nullptr;
    std::string Caption;

    virtual void LoadSettings(TMIniFile& store);
    virtual void SaveSettings(TMIniFile& store);
    // HookA..HookD are kept as the device class's extension points: nothing in this tree overrides or calls them.
    virtual void HookA() {}
    virtual void HookB() {}
    virtual bool Check() { return true; }
    virtual void HookC() {}
    virtual void HookD() {}
    virtual void Changed() {}
    virtual void TurnOn();
    virtual void TurnOff();

    void CreateMenuItems();
    IMenuItem* AddMenuItem(const std::string& caption, const std::string& shortCut, int32_t helpContext,
                           std::function<void()> onClick);
};
