#include <gtest/gtest.h>

#include "tests/support/TestProcess.h"

// The main of the unit and end-to-end test programs (the window tests have mains of their own that do the same).
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    kxtest::PrepareTestProgram();
    return RUN_ALL_TESTS();
}
