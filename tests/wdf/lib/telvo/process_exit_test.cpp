// A program that exits right after the last close of a pulled board's handle: the removal that
// the close lets run must end before the process's static objects are destroyed, so the program
// exits cleanly (no use of freed memory under the sanitizers) and does not hang.
#include <gtest/gtest.h>

#include <string>

#include "k719_test/program_run.h"
#include "k719_test/temp_machine.h"

namespace {

constexpr int kTimedOut = 124;  // what timeout(1) gives for a program it had to stop

TEST(ProcessExit, ExitRightAfterTheLastCloseOfAPulledBoardIsClean) {
    // The removal races the exit; several runs give it every chance to show.
    for (int i = 0; i < 8; ++i) {
        k719_test::TempStateDir dir;
        // Generous: a busy machine under the sanitizers; a hang at exit is what the bound catches.
        const k719_test::ProgramRun r = k719_test::run_program("K719_STATE_DIR='" + dir.path().string() +
                                                               "' timeout -k 10 120 '" EXIT_AFTER_REMOVAL_PROGRAM "' 2>&1");
        ASSERT_NE(r.status, kTimedOut) << "run " << i << " hung at exit";
        ASSERT_EQ(r.status, 0) << "run " << i << ":\n" << r.out;
        ASSERT_EQ(r.out.find("Sanitizer"), std::string::npos) << "run " << i << ":\n" << r.out;
    }
}

}  // namespace
