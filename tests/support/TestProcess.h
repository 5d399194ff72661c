#pragma once

namespace kxtest {

// Readies a test program, to be called by its main after testing::InitGoogleTest:
// - the program and everything it starts see a home, settings and state folder of their own, made afresh under the
//   temporary folder and removed at its end ($HOME, $XDG_CONFIG_HOME, $XDG_STATE_HOME, $XDG_CACHE_HOME on Linux;
//   %USERPROFILE%, %APPDATA%, %LOCALAPPDATA% on Windows), so that no test reads or writes the user's own files;
// - a test that runs longer than its limit ($KX_TEST_HANG_SECONDS, 60 s unless set) is named on stderr and the
//   program ends with exit code 124, so that a hang in a run of many tests in one process names itself.
void PrepareTestProgram();

} // namespace kxtest
