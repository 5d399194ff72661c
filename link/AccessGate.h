#pragma once
#include <string>

// Process-wide flag of the access gate: false at start, set by a correct password or by code granting access.
extern bool AccessGranted;

// True when the caller may go on; asks for the password once per process.
bool CheckAccess();
// Shows the password dialog with `message`; true when the text confirmed matches the configured password.
bool AskPassword(const std::string& message);
