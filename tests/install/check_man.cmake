# Renders a man page with every groff warning on; any warning fails.
#   cmake -DPAGE=sonbit.1 [-DSECTIONS=NAME|SYNOPSIS|...] -P check_man.cmake
find_program(GROFF groff REQUIRED)
execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE}
  RESULT_VARIABLE status ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff on ${PAGE} (status ${status}):\n${warnings}")
endif()
execute_process(COMMAND ${GROFF} -man -Tutf8 -P-cbou ${PAGE} OUTPUT_VARIABLE text)
if(NOT DEFINED SECTIONS)
  set(SECTIONS "NAME|SYNOPSIS|DESCRIPTION|ARGUMENTS|OUTPUT FORMAT|SUPPORTED FILES|MESSAGES|EXIT STATUS|EXAMPLES|CAVEATS|SEE ALSO")
endif()
string(REPLACE "|" ";" section_list "${SECTIONS}")
foreach(section IN LISTS section_list)
  string(FIND "${text}" "${section}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PAGE} has no ${section} section")
  endif()
endforeach()
