#pragma once
#include <string_view>
#include <utility>
#include <vector>

#include <QFont>
#include <QMessageBox>
#include <Qt>

#include "forms/FormSpec.h"

class QAction;
class QWidget;

namespace gui {

// The Qt face of a form's font. The Windows face of the layout is not found on Linux desktops, so the
// substitute of the description is taken, sized in pixels rather than points (a point size would grow with the
// screen's resolution and break the pixel layout).
QFont FormFont(const forms::FontSpec& font, bool bold = false);

// Window flags of a frame kind, for the constructor of the window's QWidget or QDialog.
Qt::WindowFlags FrameFlags(forms::FrameKind frame);

void CentreOnScreen(QWidget& window);

// A modal message box with one OK button. The button's text is set here rather than taken from Qt, whose
// translation would otherwise change it on a desktop in another language.
void ShowOkBox(QMessageBox::Icon icon, const QString& caption, const QString& text, QWidget* parent);

// Renders a form's description on its window: caption, font, fixed client size, every control in the order of
// the table, and the window centred on its screen. Kind-made behaviour comes with the control: OK and Cancel
// end a dialog with their results, Help shows the form's help text. The form's commands become actions of the
// window: its context menu (a right click anywhere on it but on a control that has a menu of its own) and their
// keys while the window is active. The window owns the controls and actions; this object finds them by their
// name in the table.
class TQtForm {
public:
    TQtForm(QWidget& window, const forms::Form& form);

    template <class T> T* Get(std::string_view name) const { return dynamic_cast<T*>(Find(name)); }
    QAction* Command(std::string_view name) const;

private:
    QWidget* Find(std::string_view name) const;
    QWidget* Create(const forms::Control& control, QWidget* parent);

    QWidget& window_;
    const forms::Form& form_;
    std::vector<std::pair<std::string_view, QWidget*>> controls_;
    std::vector<std::pair<std::string_view, QAction*>> commands_;
};

} // namespace gui
