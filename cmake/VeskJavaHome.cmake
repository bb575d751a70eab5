# SPDX-License-Identifier: MIT
# FindJNI and FindJava look for the JDK through JAVA_HOME and miss one that
# is only on PATH; without JAVA_HOME, take the JDK whose javac is on PATH
# (the real file behind the link, two directories up).
include_guard(GLOBAL)

if(NOT JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
  find_program(VESK_AUDIO_JAVAC javac)
  if(VESK_AUDIO_JAVAC)
    file(REAL_PATH "${VESK_AUDIO_JAVAC}" _vesk_javac)
    get_filename_component(_vesk_jdk_bin "${_vesk_javac}" DIRECTORY)
    get_filename_component(_vesk_jdk "${_vesk_jdk_bin}" DIRECTORY)
    set(JAVA_HOME "${_vesk_jdk}" CACHE PATH "JDK that provides jni.h and the Java compiler")
  endif()
endif()
