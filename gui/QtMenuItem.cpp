/*
 * Wraps either a whole QMenu or one QAction, and exactly one of the two pointers is set by the
 * constructor. An action gets its submenu at the first AddItem, and later calls find it through
 * Menu() and append to it.
 */
#include "gui/QtMenuItem.h"

#include <QAction>
#include <QMenu>

TQtMenuItem::TQtMenuItem(QMenu* menu) : QObject(menu), menu_(menu) {}

TQtMenuItem::TQtMenuItem(QAction* action) : QObject(action), action_(action) {}

QMenu* TQtMenuItem::Menu() const {
    return menu_ ? menu_ : action_->menu<QMenu*>();
}

IMenuItem* TQtMenuItem::AddItem(const std::string& caption) {
    QMenu* menu = Menu();
    if (!menu) {
        // The submenu belongs to the action's own menu, so it lives exactly as long as the entry does.
        menu = new QMenu(qobject_cast<QWidget*>(action_->parent()));
        action_->setMenu(menu);
        QObject::connect(action_, &QObject::destroyed, menu, &QObject::deleteLater);
    }
    QAction* action = menu->addAction(QString::fromStdString(caption));
    return new TQtMenuItem(action);
}

std::string TQtMenuItem::Caption() const {
    return (action_ ? action_->text() : menu_->title()).toStdString();
}

void TQtMenuItem::SetShortCut(const std::string& text) {
    if (!action_)
        return;
    action_->setShortcut(text == "(None)" ? QKeySequence() : QKeySequence(QString::fromStdString(text)));
}

void TQtMenuItem::SetHelpContext(int32_t context) {
    helpContext_ = context;
}

void TQtMenuItem::SetOnClick(std::function<void()> handler) {
    if (!action_)
        return;
    // Connections made with this object as context are dropped first, so a new handler replaces
    // the old one instead of running beside it, and an empty handler just removes it.
    QObject::disconnect(action_, &QAction::triggered, this, nullptr);
    if (handler)
        QObject::connect(action_, &QAction::triggered, this, [handler = std::move(handler)] { handler(); });
}
