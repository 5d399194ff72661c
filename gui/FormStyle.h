#pragma once
#include <QFont>
#include <QSize>
#include <Qt>

class QPushButton;
class QWidget;

namespace gui {

// The one font of every window: the layouts are laid out in pixels for a face of this height, so the size is
// fixed in pixels rather than points (a point size would grow with the screen's resolution).
QFont FormFont(bool bold = false);

// Makes a top-level window exactly this client size, not resizable, and centres it on its screen.
void FixClientSize(QWidget& window, QSize client);
void CentreOnScreen(QWidget& window);

// A fixed dialog frame with the system menu and the close box only: no help, minimise or maximise button.
inline constexpr Qt::WindowFlags DialogFrameFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

enum class ButtonKind { Ok, Cancel, Help };
// A dialog button of a standard kind: its caption and icon; OK is the default, Cancel takes Esc.
QPushButton* MakeKindButton(ButtonKind kind, QWidget* parent);

} // namespace gui
