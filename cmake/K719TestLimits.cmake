# The tests' time limits.
#
# k719_test_timeout(<test> <seconds>): the test's limit, about three times what it took at its
# slowest on a computer whose every core was busy with other work (in the ThreadSanitizer tree for
# the threaded tests, under emulation for the 32-bit programs), and at least a minute: a test that
# hangs fails in a minute or a few, not in ten. k719_add_test and k719_add_app_test give a test
# 60 s unless their TIMEOUT says otherwise; a test added otherwise calls this itself.
#
# ctest run from the top of a tree reads two variables of its environment: K719_TEST_TIMEOUT
# gives every test that limit instead of its own, K719_TEST_TIME_SCALE multiplies each test's
# own (scripts/stress.sh, whose load slows every test down). cmake/test_limits, added after every
# test is known, writes what ctest reads for that.
set(K719_TEST_TIMEOUT_DEFAULT 60)

function(k719_test_timeout test seconds)
  set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds})
  set_property(GLOBAL APPEND PROPERTY k719_test_limits "${test}=${seconds}")
endfunction()
