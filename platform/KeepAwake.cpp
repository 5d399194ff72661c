/*
 * Takes a hold when the object is made and ends it when the object goes, using an installed
 * function or else the system's.
 */
#include "platform/KeepAwake.h"

#include <mutex>

namespace platform {
namespace {

std::mutex holdMutex;
TKeepAwake::Hold installedHold;

} // namespace

TKeepAwake::TKeepAwake(const std::string& why) {
    Hold hold;
    {
        // The hold is copied out and called unlocked, so one that itself calls SetHold cannot
        // deadlock.
        std::lock_guard<std::mutex> lock(holdMutex);
        hold = installedHold;
    }
    release_ = hold ? hold(why) : HoldSystemAwake(why);
}

TKeepAwake::~TKeepAwake() {
    if (release_)
        release_();
}

void TKeepAwake::SetHold(Hold hold) {
    std::lock_guard<std::mutex> lock(holdMutex);
    installedHold = std::move(hold);
}

} // namespace platform
