# SPDX-License-Identifier: MIT
# Finding the dependency of an optional part, with one configure message that
# names the Debian package to install and the option that leaves the part out.
#
#   vesk_require_package(<part> <find_package arguments...> DEBIAN <package>... [OPTION <option>])
#   vesk_require_pkg_config(<part> <prefix> <module> DEBIAN <package>... [OPTION <option>])
#   vesk_require_file(<part> <variable> <file name> PATHS <dir>... DEBIAN <package>... [OPTION <option>])
#   vesk_require_program(<part> <variable> <program> [find_program arguments...] DEBIAN <package>... [OPTION <option>])
#   vesk_require_report(<part> <what> DEBIAN <package>... [OPTION <option>])
#
# <part> says what needs it ("the tests"); OPTION is the switch that turns the
# part off. When that switch is ON a missing dependency stops the configure;
# when it is AUTO the part is left out with a status line: the macro then
# returns from the calling CMakeLists.txt, so nothing after it is defined.
# They are macros so that the variables find_package sets reach the caller.
# vesk_require_report does the reporting alone, for a part that has looked
# for several dependencies itself and names all that are missing at once.
#
#   vesk_require_package("the tests" GTest DEBIAN libgtest-dev OPTION VESK_AUDIO_BUILD_TESTS)
#   vesk_require_pkg_config("the tool" SOXR soxr DEBIAN libsoxr-dev OPTION VESK_AUDIO_BUILD_TOOLS)
include_guard(GLOBAL)

# Reads the DEBIAN and OPTION arguments the calling macro parsed; sets
# _vesk_req_skip in the caller when the part is to be left out.
function(_vesk_require_fail part what)
  list(JOIN _vesk_req_DEBIAN " " _pkgs)
  set(option "${_vesk_req_OPTION}")
  if(option AND "${${option}}" STREQUAL "AUTO")
    message(STATUS "Leaving out ${part}: ${what} not found (apt-get install ${_pkgs}; -D${option}=OFF silences this)")
    set(_vesk_req_skip TRUE PARENT_SCOPE)
    return()
  endif()
  set(_msg "${what}: not found, and needed to build ${part}. Install with\n    apt-get install ${_pkgs}\n")
  if(option)
    string(APPEND _msg "or configure with -D${option}=OFF to build without ${part}.")
  endif()
  message(FATAL_ERROR "${_msg}")
endfunction()

macro(vesk_require_package _vesk_part)
  cmake_parse_arguments(_vesk_req "" "OPTION" "DEBIAN" ${ARGN})
  set(_vesk_req_skip FALSE)
  list(GET _vesk_req_UNPARSED_ARGUMENTS 0 _vesk_req_name)
  find_package(${_vesk_req_UNPARSED_ARGUMENTS} QUIET)
  if(NOT ${_vesk_req_name}_FOUND)
    _vesk_require_fail("${_vesk_part}" "${_vesk_req_name}")
  endif()
  if(_vesk_req_skip)
    return()
  endif()
endmacro()

macro(vesk_require_report _vesk_part _vesk_what)
  cmake_parse_arguments(_vesk_req "" "OPTION" "DEBIAN" ${ARGN})
  set(_vesk_req_skip FALSE)
  _vesk_require_fail("${_vesk_part}" "${_vesk_what}")
  if(_vesk_req_skip)
    return()
  endif()
endmacro()

# GLOBAL makes the imported target PkgConfig::<prefix> visible in every directory.
macro(vesk_require_pkg_config _vesk_part _vesk_prefix _vesk_module)
  cmake_parse_arguments(_vesk_req "GLOBAL" "OPTION" "DEBIAN" ${ARGN})
  set(_vesk_req_global "")
  if(_vesk_req_GLOBAL)
    set(_vesk_req_global GLOBAL)
  endif()
  set(_vesk_req_skip FALSE)
  find_package(PkgConfig QUIET)
  if(NOT PkgConfig_FOUND)
    list(PREPEND _vesk_req_DEBIAN pkgconf)
    _vesk_require_fail("${_vesk_part}" "pkg-config (to find ${_vesk_module})")
  else()
    pkg_check_modules(${_vesk_prefix} QUIET IMPORTED_TARGET ${_vesk_req_global} ${_vesk_module})
    if(NOT ${_vesk_prefix}_FOUND)
      _vesk_require_fail("${_vesk_part}" "${_vesk_module}")
    endif()
  endif()
  if(_vesk_req_skip)
    return()
  endif()
endmacro()

macro(vesk_require_file _vesk_part _vesk_var _vesk_file)
  cmake_parse_arguments(_vesk_req "" "OPTION" "DEBIAN;PATHS" ${ARGN})
  set(_vesk_req_skip FALSE)
  find_file(${_vesk_var} ${_vesk_file} PATHS ${_vesk_req_PATHS})
  if(NOT ${_vesk_var})
    _vesk_require_fail("${_vesk_part}" "${_vesk_file}")
  endif()
  if(_vesk_req_skip)
    return()
  endif()
endmacro()

macro(vesk_require_program _vesk_part _vesk_var _vesk_program)
  cmake_parse_arguments(_vesk_req "" "OPTION" "DEBIAN" ${ARGN})
  set(_vesk_req_skip FALSE)
  find_program(${_vesk_var} ${_vesk_program} ${_vesk_req_UNPARSED_ARGUMENTS})
  if(NOT ${_vesk_var})
    _vesk_require_fail("${_vesk_part}" "${_vesk_program}")
  endif()
  if(_vesk_req_skip)
    return()
  endif()
endmacro()
