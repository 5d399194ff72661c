/*
 * Turns a form's table into live Qt widgets. The TQtForm constructor sets up the window, creates
 * each control through Create(), places it and records it by name, then does the same for the
 * commands as actions, and centres the window at the end. Afterwards Get() and Command() look up
 * those records. The table must outlive the TQtForm object, which keeps a reference to it and
 * views of its names; the widgets belong to Qt's parent tree.
 */
#include "gui/QtForm.h"

#include <stdexcept>
#include <string>

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QWidget>

#include "forms/Forms.h"
#include "gui/QtControls.h"

namespace gui {

namespace {

// Anything but Centre and Right falls back to left, and anything but Top to the vertical middle.
Qt::Alignment Alignment(const forms::Control& control) {
    Qt::Alignment alignment = control.Alignment == forms::HAlign::Centre  ? Qt::AlignHCenter
                              : control.Alignment == forms::HAlign::Right ? Qt::AlignRight
                                                                          : Qt::AlignLeft;
    return alignment | (control.Layout == forms::VAlign::Top ? Qt::AlignTop : Qt::AlignVCenter);
}

// Adds the icon and click behaviour of the three special kinds. The accept and reject connections
// are made only when the direct parent is a QDialog; inside a group box, for instance, the button
// would be drawn but end nothing.
QPushButton* MakeKindButton(const forms::Control& control, QWidget* parent, const forms::Form& form) {
    QStyle* style = parent->style();
    auto* button = new QPushButton(parent);
    button->setText(QString::fromUtf8(control.Caption));
    auto* dialog = qobject_cast<QDialog*>(parent);
    switch (control.Kind) {
    case forms::ControlKind::OkButton:
        button->setIcon(style->standardIcon(QStyle::SP_DialogOkButton));
        button->setDefault(true);
        if (dialog)
            QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::accept);
        break;
    case forms::ControlKind::CancelButton:
        // QDialog maps Esc to reject(), which is what this button does.
        button->setIcon(style->standardIcon(QStyle::SP_DialogCancelButton));
        if (dialog)
            QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::reject);
        break;
    // Create() passes only the three special kinds, so this branch is the Help button. A form
    // without help text gets the button but no click handler.
    default:
        button->setIcon(style->standardIcon(QStyle::SP_DialogHelpButton));
        if (form.HelpText)
            QObject::connect(button, &QPushButton::clicked, parent, [parent, text = form.HelpText] {
                ShowOkBox(QMessageBox::Information, QString::fromUtf8(forms::Messages.HelpCaption),
                          QString::fromUtf8(text), parent);
            });
        break;
    }
    return button;
}

} // namespace

QFont FormFont(const forms::FontSpec& font, bool bold) {
    QFont qfont(font.Substitute);
    qfont.setPixelSize(font.PixelHeight);
    qfont.setBold(bold);
    return qfont;
}

// CustomizeWindowHint switches off the default decorations, so a frame has just the parts listed
// with it. The progress frame therefore gets no close box, and it stays above other windows.
Qt::WindowFlags FrameFlags(forms::FrameKind frame) {
    switch (frame) {
    case forms::FrameKind::Main:
        return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
               Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
    case forms::FrameKind::Dialog:
        return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
               Qt::WindowCloseButtonHint;
    case forms::FrameKind::Progress:
        return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint;
    }
    return Qt::Window;
}

void CentreOnScreen(QWidget& window) {
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // The frame is known only once the window manager has decorated the window; before that the client
    // size stands in for it.
    const QSize outer = window.isVisible() ? window.frameGeometry().size() : window.size();
    // A 400 x 300 window on an area of 1920 x 1040 at 0,0 goes to (1920 - 400) / 2 = 760 and (1040
    // - 300) / 2 = 370. Adding the area's origin keeps this right beside a panel or on a second
    // screen.
    window.move(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
}

// Blocks in exec() until the box is closed. OK is also the escape button, so Esc and the close box
// end it the same way as a click.
void ShowOkBox(QMessageBox::Icon icon, const QString& caption, const QString& text, QWidget* parent) {
    QMessageBox box(icon, caption, text, QMessageBox::NoButton, parent);
    QPushButton* ok = box.addButton(QString::fromUtf8(forms::Messages.Ok), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

// Window flags are not touched here; the window passes FrameFlags() to its own base constructor
// before this runs.
TQtForm::TQtForm(QWidget& window, const forms::Form& form) : window_(window), form_(form) {
    window.setWindowTitle(QString::fromUtf8(form.Caption));
    window.setFont(FormFont(form.Font));
    window.setFixedSize(form.ClientWidth, form.ClientHeight);
    for (const forms::Control& control : form.Controls) {
        // A parent must stand before its children in the table, because Find() sees only controls
        // already created and throws for others.
        QWidget* parent = control.Parent ? Find(control.Parent) : &window;
        QWidget* widget = Create(control, parent);
        widget->setObjectName(QString::fromUtf8(control.Name));
        const forms::Rect& r = control.Bounds;
        // Bounds count from the parent's top left corner, so a control inside a group box is
        // placed relative to that box.
        widget->setGeometry(r.Left, r.Top, r.Width, r.Height);
        controls_.emplace_back(control.Name, widget);
    }
    for (const forms::Command& command : form.Commands) {
        auto* action = new QAction(QString::fromUtf8(command.Caption), &window);
        action->setObjectName(QString::fromUtf8(command.Name));
        action->setShortcut(QKeySequence(QString::fromUtf8(command.ShortCut), QKeySequence::PortableText));
        action->setShortcutContext(Qt::WindowShortcut);
        window.addAction(action);
        commands_.emplace_back(command.Name, action);
    }
    // With this policy Qt builds the context menu from the window's actions; a form without
    // commands keeps the default handling.
    if (!form.Commands.empty())
        window.setContextMenuPolicy(Qt::ActionsContextMenu);
    // Comes after the fixed size is set, since a window not yet shown is centred by that size.
    CentreOnScreen(window);
}

// Throws instead of returning null, so a name that does not match the table shows up at the first
// lookup.
QAction* TQtForm::Command(std::string_view name) const {
    for (const auto& [commandName, action] : commands_)
        if (commandName == name)
            return action;
    throw std::logic_error(std::string(form_.Name) + " has no command " + std::string(name));
}

// Throws on an unknown name, whereas Get() returns null when the name exists but the widget is of
// another type.
QWidget* TQtForm::Find(std::string_view name) const {
    for (const auto& [controlName, widget] : controls_)
        if (controlName == name)
            return widget;
    throw std::logic_error(std::string(form_.Name) + " has no control " + std::string(name));
}

// Makes the widget for one table entry and gives it the form's font, bold where the entry says so.
// Name and position are left to the constructor, which handles them alike for every kind.
QWidget* TQtForm::Create(const forms::Control& control, QWidget* parent) {
    const QString caption = QString::fromUtf8(control.Caption);
    const QFont font = FormFont(form_.Font, control.Bold);
    switch (control.Kind) {
    case forms::ControlKind::Label: {
        auto* label = new QLabel(caption, parent);
        label->setFont(font);
        label->setAlignment(Alignment(control));
        label->setWordWrap(control.WordWrap);
        return label;
    }
    case forms::ControlKind::Button: {
        auto* button = new QPushButton(caption, parent);
        button->setFont(font);
        return button;
    }
    case forms::ControlKind::OkButton:
    case forms::ControlKind::CancelButton:
    case forms::ControlKind::HelpButton: {
        QPushButton* button = MakeKindButton(control, parent, form_);
        button->setFont(font);
        return button;
    }
    case forms::ControlKind::CheckBox: {
        auto* box = new QCheckBox(caption, parent);
        box->setFont(font);
        return box;
    }
    case forms::ControlKind::GroupBox: {
        auto* box = new QGroupBox(caption, parent);
        box->setFont(font);
        // The title sits in the frame line, as the controls' positions inside the box assume.
        box->setStyleSheet("QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 6px; }"
                           "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
                           " left: 8px; padding: 0 2px; }");
        return box;
    }
    case forms::ControlKind::Picture: {
        auto* picture = new QLabel(parent);
        // The pixmap is stretched to the control's bounds, whatever its own size; the caller
        // supplies it later.
        picture->setScaledContents(true);
        picture->setAttribute(Qt::WA_TranslucentBackground);
        return picture;
    }
    case forms::ControlKind::DropDownList: {
        auto* list = new TDropDownList(parent);
        list->setFont(font);
        return list;
    }
    case forms::ControlKind::SpinEdit: {
        auto* spin = new QSpinBox(parent);
        spin->setFont(font);
        spin->setAlignment(Alignment(control));
        // The range has to precede the value: setValue() clamps to the current range, and under
        // QSpinBox's default of 0 to 99 a value of 9600 would end up as 99.
        spin->setRange(control.Min, control.Max);
        spin->setSingleStep(control.Increment);
        spin->setValue(control.Value);
        return spin;
    }
    case forms::ControlKind::PasswordEdit: {
        auto* edit = new TPasswordEdit(control.MaxLength, QChar(control.PasswordChar), parent);
        edit->setFont(font);
        return edit;
    }
    case forms::ControlKind::Gauge: {
        auto* gauge = new TPercentGauge(parent);
        gauge->setFont(font);
        return gauge;
    }
    }
    // Reached only by a kind that the switch does not handle; a new kind needs its own case above.
    throw std::logic_error(std::string(form_.Name) + ": unknown kind of control " + control.Name);
}

} // namespace gui
