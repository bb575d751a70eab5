# SPDX-License-Identifier: MIT
# Writes vesk's man page with help2man: the tool's own --help and --version,
# and a COMMANDS section with the --help of every subcommand.
#   cmake -DVESK=... -DHELP2MAN=... -DOUT=vesk.1 -P man_page.cmake

# The subcommands listed in a --help text.
function(subcommands_of help out)
  set(names "")
  string(REGEX MATCH "\nSubcommands:\n(  [^\n]*\n)+" block "${help}")
  string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" lines "${block}")
  foreach(l IN LISTS lines)
    string(STRIP "${l}" l)
    list(APPEND names "${l}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(help_of out)
  execute_process(COMMAND ${VESK} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "vesk ${ARGN} --help failed (${rc})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A help text as literal roff lines.
function(roff_block text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}.fi\n" PARENT_SCOPE)
endfunction()

set(section "[COMMANDS]\n")
help_of(top)
subcommands_of("${top}" commands)
foreach(cmd IN LISTS commands)
  help_of(help ${cmd})
  subcommands_of("${help}" subs)
  roff_block("${help}" block)
  string(APPEND section ".SS \"vesk ${cmd}\"\n${block}")
  foreach(sub IN LISTS subs)
    help_of(subhelp ${cmd} ${sub})
    roff_block("${subhelp}" block)
    string(APPEND section ".SS \"vesk ${cmd} ${sub}\"\n${block}")
  endforeach()
endforeach()
file(WRITE ${OUT}.include "${section}")

execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --name=${NAME} --include=${OUT}.include --output=${OUT} ${VESK}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${err}")
endif()
