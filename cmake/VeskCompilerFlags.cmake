# SPDX-License-Identifier: MIT
# Flags shared by every target of the project.
#
# Results must be bit-for-bit reproducible, so floating-point contraction is
# off everywhere and no option that reassociates (-ffast-math, -Ofast) or that
# lets the vectoriser fuse multiply-adds (-mfma, -march=...) is ever used.

add_library(vesk_flags INTERFACE)
target_compile_options(vesk_flags INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-ffp-contract=off -fno-fast-math>
  $<$<COMPILE_LANG_AND_ID:C,GNU,Clang>:-ffp-contract=off -fno-fast-math>)

add_library(vesk_warnings INTERFACE)
target_compile_options(vesk_warnings INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow>
  $<$<COMPILE_LANG_AND_ID:C,GNU,Clang>:-Wall -Wextra -Wpedantic>)
if(VESK_AUDIO_WERROR)
  target_compile_options(vesk_warnings INTERFACE
    $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-Werror>
    $<$<COMPILE_LANG_AND_ID:C,GNU,Clang>:-Werror>)
endif()

if(VESK_AUDIO_SANITIZE)
  set(_vesk_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(vesk_flags INTERFACE ${_vesk_san})
  target_link_options(vesk_flags INTERFACE ${_vesk_san})
endif()

# libFuzzer coverage and the sanitizers on every target; the fuzz targets add
# -fsanitize=fuzzer at link time (fuzz/CMakeLists.txt).
if(VESK_AUDIO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VESK_AUDIO_FUZZ needs clang (libFuzzer)")
  endif()
  set(_vesk_fuzz -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(vesk_flags INTERFACE ${_vesk_fuzz})
  target_link_options(vesk_flags INTERFACE ${_vesk_fuzz})
endif()

# ThreadSanitizer for the concurrency tests (the tsan preset). It cannot be
# combined with AddressSanitizer.
option(VESK_AUDIO_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(VESK_AUDIO_SANITIZE_THREAD)
  if(VESK_AUDIO_SANITIZE OR VESK_AUDIO_FUZZ)
    message(FATAL_ERROR "VESK_AUDIO_SANITIZE_THREAD excludes VESK_AUDIO_SANITIZE and VESK_AUDIO_FUZZ")
  endif()
  target_compile_options(vesk_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vesk_flags INTERFACE -fsanitize=thread)
endif()
