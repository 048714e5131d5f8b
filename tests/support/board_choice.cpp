// Every test runs on the simulated board unless it asks for another one: the
// controller's own default is the real board, and a test run on a boat must
// never drive its pins. Set here, before main, so that it holds for tests
// that call boat_main or wiringPiSetup in the test process and for children
// that inherit the environment; make_env sets it again for the children it
// builds an environment for. Linked into every test executable through the
// symbol below (see tests/CMakeLists.txt), since nothing else refers to it.
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

void fail_test(const std::string &what) {
    ADD_FAILURE() << what;
}

int choose_sim() {
    setenv("BOAT_BOARD", "sim", 1);
    // What the harness cannot return to its caller fails the test that used it.
    harness_set_failure_hook(fail_test);
    return 1;
}

} // namespace

extern "C" {
extern const int boat_test_board_choice;
const int boat_test_board_choice = choose_sim();
}
