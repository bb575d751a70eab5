# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix, then configures, builds and runs
# the consumer against it.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${WORK}/build -DCMAKE_PREFIX_PATH=${prefix}
                        -DCMAKE_BUILD_TYPE=Release
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer build failed")
endif()
file(GLOB consumers ${WORK}/build/consumer_*)
foreach(exe IN LISTS consumers)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib:${prefix}/lib64 ${exe} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${exe} failed")
  endif()
endforeach()
list(LENGTH consumers n)
if(n LESS 1)
  message(FATAL_ERROR "no consumer was built")
endif()

# The tool comes with its bash completion, and its man page when help2man
# made one.
if(TOOL)
  set(installed ${prefix}/${DATADIR}/bash-completion/completions/vesk)
  if(MAN)
    list(APPEND installed ${prefix}/${MANDIR}/man1/vesk.1)
  endif()
  foreach(f IN LISTS installed)
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
endif()

# The installed tool finds the library relative to itself: move the prefix
# and run it with no search path set.
if(TOOL)
  set(moved ${WORK}/moved)
  file(RENAME ${prefix} ${moved})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                          ${moved}/${BINDIR}/vesk voices --seed 1 --count 4410 --out ${WORK}/voices.pcm
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the installed vesk failed in a moved prefix: ${rc} ${err}")
  endif()
  file(SIZE ${WORK}/voices.pcm size)
  if(NOT size EQUAL 17640)
    message(FATAL_ERROR "the installed vesk wrote ${size} bytes, expected 17640")
  endif()
endif()
