# Programs that the build runs (tools/) are built for the machine that builds, never with the
# flags that make a tree's programs for another machine (-m32 on a 64-bit one). A tree whose
# programs are for the build machine builds them as its own targets. Any other tree builds the
# project tools/ beside it (in host-tools/ of the tree) with its compilers but none of its flags,
# and knows each tool as an imported program, which add_custom_command takes as COMMAND and
# DEPENDS alike.
set(k719_host_tool_names belnor_make_image)

if(CMAKE_CROSSCOMPILING OR (CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "64"))
  include(ExternalProject)
  set(k719_host_tools_dir ${PROJECT_BINARY_DIR}/host-tools)
  set(k719_host_tool_files "")
  foreach(tool IN LISTS k719_host_tool_names)
    list(APPEND k719_host_tool_files ${k719_host_tools_dir}/${tool})
  endforeach()
  set(k719_host_tool_args
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DCMAKE_CXX_FLAGS=
    -DK719_WERROR=${K719_WERROR})
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    list(APPEND k719_host_tool_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  ExternalProject_Add(k719_host_tools
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/tools
    BINARY_DIR ${k719_host_tools_dir}
    CMAKE_ARGS ${k719_host_tool_args}
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${k719_host_tool_files}
    INSTALL_COMMAND "")
  foreach(tool IN LISTS k719_host_tool_names)
    add_executable(${tool} IMPORTED GLOBAL)
    set_target_properties(${tool} PROPERTIES IMPORTED_LOCATION ${k719_host_tools_dir}/${tool})
  endforeach()
  message(STATUS "Programs that the build runs: built for the build machine in ${k719_host_tools_dir}")
else()
  add_subdirectory(tools)
endif()
