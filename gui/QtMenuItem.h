#pragma once
#include <QObject>

#include "link/KX_BD.h"

class QAction;
class QMenu;

// A device's view of a Qt menu entry: a whole menu (a menu bar's drop-down, a context menu) or one action in
// it. An action that receives items becomes a submenu. Each adapter is a child of what it wraps and goes
// with it, so the items belong to the menu as the device expects.
class TQtMenuItem : public QObject, public IMenuItem {
public:
    explicit TQtMenuItem(QMenu* menu);
    explicit TQtMenuItem(QAction* action);

    IMenuItem* AddItem(const std::string& caption) override;
    std::string Caption() const override;
    void SetShortCut(const std::string& text) override;
    void SetHelpContext(int32_t context) override;
    void SetOnClick(std::function<void()> handler) override;

    int32_t HelpContext() const { return helpContext_; }
    QAction* Action() const { return action_; }
    // The menu that holds this item's sub-entries, null while it has none.
    QMenu* Menu() const;

private:
    QMenu* menu_ = nullptr;
    QAction* action_ = nullptr;
    int32_t helpContext_ = 0;
};
