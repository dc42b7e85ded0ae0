// The source of the target that makes the test programs' precompiled header (k719_test_pch in
// cmake/K719Testing.cmake); it holds nothing of its own.
