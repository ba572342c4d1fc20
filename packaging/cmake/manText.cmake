# A man page as plain text for the Windows ZIP: groff's ASCII output with no
# overstriking or colour, each line ended with CR LF.
#   cmake -DGROFF=groff -DPAGE=x.1 -DTEXT=x.txt -P manText.cmake
execute_process(COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u ${PAGE} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "groff could not set ${PAGE}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
