#include "gui/PassW.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProxyStyle>
#include <QRegularExpressionValidator>

#include "gui/FormStyle.h"

namespace {

class DollarMaskStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == QStyle::SH_LineEdit_PasswordCharacter)
            return '$';
        if (hint == QStyle::SH_LineEdit_PasswordMaskDelay)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

TPasswordEdit::TPasswordEdit(QWidget* parent) : QLineEdit(parent) {
    setEchoMode(QLineEdit::Password);
    setMaxLength(10);
    setValidator(new QRegularExpressionValidator(QRegularExpression(R"([\p{L}\p{Nd}]{0,10})"), this));
    // One proxy over the application's style serves every such field; it goes with the application.
    static QPointer<DollarMaskStyle> maskStyle;
    if (!maskStyle) {
        maskStyle = new DollarMaskStyle();
        maskStyle->setParent(QCoreApplication::instance());
    }
    setStyle(maskStyle);
}

TPasswDlg::TPasswDlg(QWidget* parent) : QDialog(parent, gui::DialogFrameFlags) {
    setWindowTitle("Контроль доступа");
    setFont(gui::FormFont());
    gui::FixClientSize(*this, QSize(233, 139));

    Label1 = new QLabel("Указанные изменения могут быть произведены только после верного ввода пароля:", this);
    Label1->setGeometry(8, 9, 217, 39);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setWordWrap(true);

    MaskEdit1 = new TPasswordEdit(this);
    MaskEdit1->setGeometry(53, 64, 128, 21);

    OKBtn = gui::MakeKindButton(gui::ButtonKind::Ok, this);
    OKBtn->setGeometry(18, 99, 77, 27);
    CancelBtn = gui::MakeKindButton(gui::ButtonKind::Cancel, this);
    CancelBtn->setGeometry(130, 99, 77, 27);
    gui::CentreOnScreen(*this);
}

void TPasswDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    MaskEdit1->setFocus();
}
