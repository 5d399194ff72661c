#include "gui/QtStepHost.h"

#include <QFileDialog>
#include <QFileInfo>

#include "forms/Forms.h"
#include "gui/Progress.h"
#include "platform/Process.h"

bool TQtStepHost::ChooseFirmwareFile(std::string& path) {
    return Choose(forms::FirmwareFileDialog, FirmwareFolder, path);
}

bool TQtStepHost::ChooseSettingsFile(std::string& path) {
    return Choose(forms::SettingsFileDialog, std::string(), path);
}

bool TQtStepHost::Choose(const forms::FileDialog& kind, const std::string& folder, std::string& path) {
    // Over the step's progress window, which stays on top of every other window.
    QFileDialog dialog(TProgressForm::OwnerOfDialogs(parent_), QString(), QString::fromStdString(folder),
                       QString::fromUtf8(kind.Filter));
    dialog.setObjectName(kind.Name);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's own dialog behaves the same on every desktop, and it is the one a test can drive.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setSizeGripEnabled(true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    const QString chosen = dialog.selectedFiles().first();
    path = chosen.toStdString();
    // The process follows the user into the folder of the file chosen, as the system's open dialog does: a
    // settings file saved afterwards, named without a folder, lands beside the files the user works with.
    platform::SetCurrentDirectory(QFileInfo(chosen).absolutePath().toStdString());
    return true;
}
