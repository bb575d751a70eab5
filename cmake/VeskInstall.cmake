# SPDX-License-Identifier: MIT
# Install rules: the shared library, its headers (the C functions, the
# header-only stream readers and C++ layer), a CMake package
# (find_package(vesk_audio) -> vesk_audio::vesk_audio) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS vesk_audio EXPORT vesk_audioTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/vesk_audio/vesk_audio.h
  ${PROJECT_SOURCE_DIR}/include/vesk_audio/vesk_audio_streams.h
  ${PROJECT_SOURCE_DIR}/include/vesk_audio/vesk_audio.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vesk_audio)
install(EXPORT vesk_audioTargets
  NAMESPACE vesk_audio::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vesk_audio)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vesk_audioConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vesk_audioConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vesk_audio)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vesk_audioConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vesk_audioConfig.cmake ${PROJECT_BINARY_DIR}/vesk_audioConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vesk_audio)

# The .pc file finds its prefix relative to itself, so the install can move.
file(RELATIVE_PATH VESK_PC_PREFIX_REL ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/vesk_audio.pc.in ${PROJECT_BINARY_DIR}/vesk_audio.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vesk_audio.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
