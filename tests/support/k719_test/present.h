// Test helpers that hand out a record of the machine (a card, a net) check that it is there, so
// that a board whose start failed ends the test with a message, not with a use of a null pointer.
// The exception ends the test body; the test framework reports it as the test's failure.
#pragma once

#include <stdexcept>
#include <string>

namespace k719_test {

template <typename T>
T *present(T *record, const std::string &what) {
    if (!record) throw std::runtime_error(what + " does not exist (its board did not start)");
    return record;
}

}  // namespace k719_test
