/*
 * Draws the controls that stock Qt widgets do not cover: a percent gauge, a masked password field
 * and a drop-down list that shortens its text. The gauge repaints from its stored percentage, the
 * list adjusts Qt's own combo box drawing, and the password fields share one proxy style that asks
 * the field being drawn for its mask.
 */
#include "gui/QtControls.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QRegularExpressionValidator>
#include <QStyleOptionComboBox>
#include <QStylePainter>

TPercentGauge::TPercentGauge(QWidget* parent) : QWidget(parent) {}

void TPercentGauge::SetProgress(int percent) {
    percent = std::clamp(percent, 0, 100);
    if (percent == progress_)
        return;
    progress_ = percent;
    update();
}

void TPercentGauge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect frame = rect().adjusted(0, 0, -1, -1);
    // One pixel is left free on each side for the frame line, which is painted last.
    const QRect inner = rect().adjusted(1, 1, -1, -1);
    // Integer division rounds down: a gauge 200 wide has 198 inside, and 33 percent gives 198 * 33
    // / 100 = 65 pixels. Only 100 percent fills it.
    const QRect bar(inner.left(), inner.top(), inner.width() * progress_ / 100, inner.height());
    const QString text = QString::number(progress_) + "%";

    painter.fillRect(inner, Qt::white);
    painter.fillRect(bar, Qt::black);
    painter.setFont(font());
    painter.setPen(Qt::black);
    painter.drawText(inner, Qt::AlignCenter, text);
    painter.setClipRect(bar);
    painter.setPen(Qt::white);
    painter.drawText(inner, Qt::AlignCenter, text);
    // The clip must go before the frame is drawn, or only the part over the bar would appear.
    painter.setClipping(false);
    painter.setPen(Qt::darkGray);
    painter.drawRect(frame);
}

namespace {

// Qt takes a password field's echo character from the style, so the mask comes through a proxy over the
// application's style that asks the field for it.
class MaskStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (auto* edit = dynamic_cast<const TPasswordEdit*>(widget)) {
            if (hint == QStyle::SH_LineEdit_PasswordCharacter)
                return edit->Mask().unicode();
            // No delay, so a typed character is never shown in clear before the mask replaces it.
            if (hint == QStyle::SH_LineEdit_PasswordMaskDelay)
                return 0;
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

TPasswordEdit::TPasswordEdit(int maxLength, QChar mask, QWidget* parent) : QLineEdit(parent), mask_(mask) {
    setEchoMode(QLineEdit::Password);
    setMaxLength(maxLength);
    // With a maxLength of 8 the pattern becomes [\p{L}\p{Nd}]{0,8}; the empty text is valid as
    // well.
    setValidator(
        new QRegularExpressionValidator(QRegularExpression(QString(R"([\p{L}\p{Nd}]{0,%1})").arg(maxLength)), this));
    // One proxy over the application's style serves every such field; it goes with the application.
    static QPointer<MaskStyle> maskStyle;
    // setStyle() takes no ownership, hence the parent. The QPointer turns null when the
    // application deletes the style, and the next field then makes a new one.
    if (!maskStyle) {
        maskStyle = new MaskStyle();
        maskStyle->setParent(QCoreApplication::instance());
    }
    setStyle(maskStyle);
}

TDropDownList::TDropDownList(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    QObject::connect(this, &QComboBox::currentIndexChanged, this,
                     [this](int index) { setToolTip(index >= 0 ? itemText(index) : QString()); });
}

void TDropDownList::showPopup() {
    // Starting from the closed box's width keeps the open list from ever being narrower than the
    // box.
    int widest = width();
    for (int i = 0; i < count(); ++i)
        widest = std::max(widest, fontMetrics().horizontalAdvance(itemText(i)) + 32);
    view()->setMinimumWidth(widest);
    QComboBox::showPopup();
}

void TDropDownList::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect textArea = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // Only the copy in `option` is shortened; the entry itself keeps its full text for the list
    // and the tool tip.
    option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, textArea.width());
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}
