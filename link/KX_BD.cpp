/*
 * Base behaviour of a device: its on/off state and its optional entries in the host's menus.
 * CreateMenuItems has to run before AddMenuItem, which hangs sub-entries under PrimaryItem.
 */
#include "link/KX_BD.h"

TKXBaseDevice::TKXBaseDevice(IMenuItem* primaryMenu, IMenuItem* secondaryMenu)
    : PrimaryMenu(primaryMenu), SecondaryMenu(secondaryMenu) {}

void TKXBaseDevice::LoadSettings(TMIniFile&) {}
void TKXBaseDevice::SaveSettings(TMIniFile&) {}

void TKXBaseDevice::TurnOn() {
    // The flag is set before Changed runs, so an override sees the new state.
    TurnedOn = true;
    Changed();
}

void TKXBaseDevice::TurnOff() {
    TurnedOn = false;
    Changed();
}

void TKXBaseDevice::CreateMenuItems() {
    if (PrimaryMenu && UsePrimaryMenu)
        PrimaryItem = PrimaryMenu->AddItem(Caption);
    if (SecondaryMenu && UseSecondaryMenu)
        SecondaryItem = SecondaryMenu->AddItem(Caption);
}

IMenuItem* TKXBaseDevice::AddMenuItem(const std::string& caption, const std::string& shortCut, int32_t helpContext,
                                      std::function<void()> onClick) {
    // Without a primary entry nothing is created, so callers must expect null.
    if (!PrimaryItem)
        return nullptr;
    IMenuItem* item = PrimaryItem->AddItem(caption);
    item->SetHelpContext(helpContext);
    item->SetShortCut(shortCut);
    if (onClick)
        item->SetOnClick(std::move(onClick));
    return item;
}
