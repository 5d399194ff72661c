#include "link/AccessGate.h"

#include "link/LinkDialogs.h"
#include "util/UserIO.h"

bool AccessGranted = false;

bool AskPassword(const std::string& message) {
    std::string typed;
    LinkDialogs().AskPassword(message, typed);
    // No password is configured in this build yet, so nothing typed can match.
    return false;
}

bool CheckAccess() {
    if (AccessGranted)
        return true;
    if (AskPassword("Данная команда будет выполняться только после ввода пароля!")) {
        AccessGranted = true;
        return true;
    }
    ShowError("Неверный пароль!");
    return false;
}
