# What `cmake --install` puts where a Linux user looks for it: the headers in include/, the
# libraries in lib/ (the API library and the SDO library with a CMake package and a pkg-config
# file each), the property-page provider beside them and the programs in bin/ (the device manager
# k719-devmgr installs itself with its own copy of the API library, platform/devmgr).
#
#   find_package(praven)                                # finds telvo too
#   target_link_libraries(app PRIVATE praven::praven)   # telvo::telvo comes with it
#
#   cc app.c $(pkg-config --cflags --libs praven)
#
# The pkg-config files give the installed lib/ as the program's run path too, so that a program
# built against a tree installed outside the loader's directories finds the libraries there.
#
# A further deliverable (a build under another name) is one more k719_install_package call, or
# one more target in the TARGETS of its package.
include(CMakePackageConfigHelpers)

set(K719_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake)
set(K719_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# k719_install_package(<package> TARGETS <library>... VERSION <x.y.z> DESCRIPTION <text>
#                      [DEPENDS <package>...])
# Installs shared libraries as one package: the libraries, a CMake package <package> with the
# imported targets <package>::<target>, and the pkg-config file <package>.pc. DEPENDS names
# packages installed the same way that the libraries need.
function(k719_install_package package)
  cmake_parse_arguments(P "" "VERSION;DESCRIPTION" "TARGETS;DEPENDS" ${ARGN})
  install(TARGETS ${P_TARGETS} EXPORT ${package}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(EXPORT ${package}Targets NAMESPACE ${package}:: DESTINATION ${K719_INSTALL_CMAKEDIR}/${package})

  set(config ${CMAKE_CURRENT_BINARY_DIR}/install/${package}Config.cmake)
  set(content "# The ${package} package: imported targets ${package}::<library>.\n")
  if(P_DEPENDS)
    string(APPEND content "include(CMakeFindDependencyMacro)\n")
    foreach(dependency IN LISTS P_DEPENDS)
      # Installed beside this one first, then wherever the caller looks.
      string(APPEND content "find_dependency(${dependency} HINTS \"\${CMAKE_CURRENT_LIST_DIR}/../${dependency}\")\n")
    endforeach()
  endif()
  string(APPEND content "include(\"\${CMAKE_CURRENT_LIST_DIR}/${package}Targets.cmake\")\n")
  file(WRITE ${config} "${content}")
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/install/${package}ConfigVersion.cmake
    VERSION ${P_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${config} ${CMAKE_CURRENT_BINARY_DIR}/install/${package}ConfigVersion.cmake
    DESTINATION ${K719_INSTALL_CMAKEDIR}/${package})

  # The prefix is found from where the file lies, so the tree may be installed anywhere.
  file(RELATIVE_PATH up /prefix/${K719_INSTALL_PKGCONFIGDIR} /prefix)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(libs "")
  foreach(target IN LISTS P_TARGETS)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      set(name ${target})
    endif()
    string(APPEND libs " -l${name}")
  endforeach()
  set(pc ${CMAKE_CURRENT_BINARY_DIR}/install/${package}.pc)
  file(WRITE ${pc}
    "prefix=\${pcfiledir}/${up}\n"
    "libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\n"
    "includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\n\n"
    "Name: ${package}\n"
    "Description: ${P_DESCRIPTION}\n"
    "Version: ${P_VERSION}\n")
  if(P_DEPENDS)
    list(JOIN P_DEPENDS " " requires)
    file(APPEND ${pc} "Requires: ${requires}\n")
  endif()
  file(APPEND ${pc} "Libs: -L\${libdir} -Wl,-rpath,\${libdir}${libs}\nCflags: -I\${includedir}\n")
  install(FILES ${pc} DESTINATION ${K719_INSTALL_PKGCONFIGDIR})
endfunction()

# The headers an application includes: the API, its records and result codes, the records of
# the canIoctl commands, the plug-in contract, and the SDO library.
install(FILES
  include/telvo.h
  include/telvo_types.h
  include/telvo_result.h
  include/telvo_events.h
  include/telvo_format.h
  include/telvo_length.h
  include/telvo_plugin.h
  include/k719_ioctl.h
  include/k719_ioctl_table.h
  include/praven.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

k719_install_package(telvo TARGETS telvo VERSION 5.1.5
  DESCRIPTION "API library of the K719 CAN and CAN FD interface boards")
k719_install_package(praven TARGETS praven VERSION 2.7.5 DEPENDS telvo
  DESCRIPTION "CANopen SDO library over the telvo API library")

# The property-page provider is loaded by file name, not linked: the library alone. The machine
# host is the simulated computer that every program reaches.
foreach(target veska)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()
foreach(target belnor k719-machine)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
