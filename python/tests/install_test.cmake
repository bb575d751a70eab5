# SPDX-License-Identifier: MIT
# Installs the Python component into a scratch prefix and imports the package
# from there alone.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} --component python
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${out}")
endif()
# -s: no user site-packages; run from the scratch directory so that neither
# the working directory nor the source tree can supply the package.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONHOME PYTHONPATH=${prefix}/${DEST}
                        PYTHONDONTWRITEBYTECODE=1 ${PYTHON} -s ${CHECK} ${prefix}/${DEST} ${VERSION}
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed package failed: ${rc}")
endif()
