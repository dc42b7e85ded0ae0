# Build options shared by every component.
set(K719_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
option(K719_WERROR "Treat warnings as errors" OFF)

# Pool tags are four-character constants, as on the platform.
add_compile_options(-Wall -Wextra -Wno-multichar)
if(K719_WERROR)
  add_compile_options(-Werror)
endif()

# Clang checks the locks the stand-ins' annotations name (k719sim/thread_safety.h): a field
# touched without the lock that guards it is a warning, an error with K719_WERROR. The order that
# K719_ACQUIRED_BEFORE and K719_ACQUIRED_AFTER give is checked only with the beta checks.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety -Wthread-safety-beta)
endif()

if(K719_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(K719_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT K719_SANITIZE STREQUAL "")
  message(FATAL_ERROR "K719_SANITIZE must be empty, 'address' or 'thread'")
endif()
