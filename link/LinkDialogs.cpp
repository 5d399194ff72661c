#include "link/LinkDialogs.h"

namespace {

// Until a front end installs its dialogs, every dialog counts as cancelled.
class CancellingDialogs : public ILinkDialogs {
public:
    bool ChoosePort(const std::vector<PortEntry>&, int, int&) override { return false; }
    bool ChooseBaudRate(uint32_t, double&) override { return false; }
    bool AskPassword(const std::string&, std::string&) override { return false; }
};

CancellingDialogs cancelling;
ILinkDialogs* current = &cancelling;

} // namespace

void SetLinkDialogs(ILinkDialogs* dialogs) {
    current = dialogs ? dialogs : &cancelling;
}
ILinkDialogs& LinkDialogs() {
    return *current;
}
