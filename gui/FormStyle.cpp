#include "gui/FormStyle.h"

#include <QDialog>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QWidget>

namespace gui {

QFont FormFont(bool bold) {
    QFont font("DejaVu Sans");
    font.setPixelSize(11);
    font.setBold(bold);
    return font;
}

void FixClientSize(QWidget& window, QSize client) {
    window.setFixedSize(client);
}

void CentreOnScreen(QWidget& window) {
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // The frame is known only once the window manager has decorated the window; before that the client
    // size stands in for it.
    const QSize outer = window.isVisible() ? window.frameGeometry().size() : window.size();
    window.move(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
}

QPushButton* MakeKindButton(ButtonKind kind, QWidget* parent) {
    QStyle* style = parent->style();
    auto* button = new QPushButton(parent);
    auto* dialog = qobject_cast<QDialog*>(parent);
    switch (kind) {
    case ButtonKind::Ok:
        button->setText("OK");
        button->setIcon(style->standardIcon(QStyle::SP_DialogOkButton));
        button->setDefault(true);
        if (dialog)
            QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::accept);
        break;
    case ButtonKind::Cancel:
        // QDialog maps Esc to reject(), which is what this button does.
        button->setText("Cancel");
        button->setIcon(style->standardIcon(QStyle::SP_DialogCancelButton));
        if (dialog)
            QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::reject);
        break;
    case ButtonKind::Help:
        button->setText("&Help");
        button->setIcon(style->standardIcon(QStyle::SP_DialogHelpButton));
        break;
    }
    return button;
}

} // namespace gui
