# The distribution's hardening flags for the build the package is made from: on Debian,
# dpkg-buildflags with every hardening feature (DEB_BUILD_MAINT_OPTIONS=hardening=+all):
# fortified libc calls, the stack protector, full RELRO and immediate binding (BIND_NOW).
# Included by the top-level CMakeLists.txt; the whole build (the daemon, its libraries and
# the tests) gets the same flags, so the tests run what the package ships.
#
# Left out: sanitizer and fuzz builds (fortified calls hide faults from the sanitizers), and
# builds without optimization (_FORTIFY_SOURCE needs it). -g and -O2 are left to the build
# type. A cross build asks for its own architecture's flags.
option(SEGUP_DISTRO_HARDENING "Add the distribution's hardening flags (dpkg-buildflags)" ON)

set(SEGUP_HARDENED OFF)
string(TOUPPER "${CMAKE_BUILD_TYPE}" segup_build_type)
find_program(SEGUP_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT SEGUP_DISTRO_HARDENING)
  return()
elseif(NOT SEGUP_SANITIZE STREQUAL "" OR SEGUP_FUZZ)
  message(STATUS "Hardening flags: left out of sanitizer and fuzz builds")
  return()
elseif(NOT segup_build_type MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$")
  message(STATUS "Hardening flags: left out of a build without optimization")
  return()
elseif(NOT SEGUP_DPKG_BUILDFLAGS)
  message(STATUS "Hardening flags: dpkg-buildflags not found (dpkg-dev), none added")
  return()
endif()

set(segup_host_arch "")
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t ${CMAKE_LIBRARY_ARCHITECTURE}
                  OUTPUT_VARIABLE segup_host_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

function(segup_buildflags var name)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            "DEB_HOST_ARCH=${segup_host_arch}" ${SEGUP_DPKG_BUILDFLAGS} --get ${name}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed")
  endif()
  # The build type sets debugging information and optimization.
  string(REGEX REPLACE "(^| )-(g|O[0-9s]?)( |$)" " " flags " ${flags} ")
  string(REGEX REPLACE "(^| )-(g|O[0-9s]?)( |$)" " " flags "${flags}")
  string(STRIP "${flags}" flags)
  set(${var} "${flags}" PARENT_SCOPE)
endfunction()

segup_buildflags(segup_cppflags CPPFLAGS)
segup_buildflags(segup_cflags CFLAGS)
segup_buildflags(segup_cxxflags CXXFLAGS)
segup_buildflags(segup_ldflags LDFLAGS)
string(APPEND CMAKE_C_FLAGS " ${segup_cppflags} ${segup_cflags}")
string(APPEND CMAKE_CXX_FLAGS " ${segup_cppflags} ${segup_cxxflags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${segup_ldflags}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${segup_ldflags}")
set(SEGUP_HARDENED ON)
message(STATUS "Hardening flags: ${segup_cppflags} ${segup_cxxflags} ${segup_ldflags}")
