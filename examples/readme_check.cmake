# SPDX-License-Identifier: MIT
# The README shows the example programs verbatim (without their licence
# line); fails when one of them changed and the README did not follow.
file(READ ${README} readme)
foreach(pair "c;${C}" "cpp;${CPP}")
  list(GET pair 0 lang)
  list(GET pair 1 path)
  file(READ ${path} code)
  string(FIND "${code}" "\n" first_newline)
  math(EXPR body_start "${first_newline} + 1")
  string(SUBSTRING "${code}" ${body_start} -1 body)
  string(FIND "${readme}" "```${lang}\n${body}```" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not show ${path} as it is")
  endif()
endforeach()
