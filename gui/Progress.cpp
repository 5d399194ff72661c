#include "gui/Progress.h"

#include <algorithm>

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>

#include "gui/FormStyle.h"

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
    const QRect inner = rect().adjusted(1, 1, -1, -1);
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
    painter.setClipping(false);
    painter.setPen(Qt::darkGray);
    painter.drawRect(frame);
}

TProgressForm::TProgressForm()
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
    setWindowTitle("Progress...");
    setFont(gui::FormFont());
    gui::FixClientSize(*this, QSize(261, 113));

    ProgressLabel = new QLabel("Прогресс", this);
    ProgressLabel->setGeometry(0, 0, 261, 41);
    ProgressLabel->setAlignment(Qt::AlignCenter);
    ProgressLabel->setWordWrap(true);

    ProgressGauge = new TPercentGauge(this);
    ProgressGauge->setGeometry(21, 48, 220, 25);

    BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), "Cancel", this);
    BitBtn1->setGeometry(75, 80, 111, 25);
    QObject::connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });

    gui::CentreOnScreen(*this);
    FormCreate();
}

void TProgressForm::Show() {
    show();
    raise();
    activateWindow();
}

void TProgressForm::SetLabel(const std::string& text) {
    ProgressLabel->setText(QString::fromStdString(text));
}
void TProgressForm::SetGaugeVisible(bool visible) {
    ProgressGauge->setVisible(visible);
}
void TProgressForm::SetGauge(int percent) {
    ProgressGauge->SetProgress(percent);
}
void TProgressForm::SetCancelVisible(bool visible) {
    BitBtn1->setVisible(visible);
}

// The window belongs to the running step; only the step may take it away.
void TProgressForm::closeEvent(QCloseEvent* event) {
    event->ignore();
}

void TProgressForm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && BitBtn1->isVisible() && BitBtn1->isEnabled()) {
        BitBtn1->click();
        return;
    }
    QWidget::keyPressEvent(event);
}
