# The Debian dependencies of a cross-built package, from the symbol
# versions its files need (dpkg-shlibdeps reads only the host's libraries):
# the highest GLIBC_ one is libc6's version, the highest GLIBCXX_ one gives
# the GCC whose libstdc++6 has it, GCC_ one libgcc-s1's. CPack reads this
# file when it packages (CPACK_PROJECT_CONFIG_FILE), once the files are
# built; CPACK_SONBIT_OBJDUMP and CPACK_SONBIT_<COMPONENT>_FILES name the
# tool and the files.
#   cmake -DOBJDUMP=... -DFILES=a;b -P symbolDepends.cmake   prints the line

# libstdc++'s symbol versions, each with the GCC release that first has it.
set(SONBIT_GLIBCXX_RELEASES
  3.4.21 5 3.4.22 6 3.4.23 7 3.4.24 7 3.4.25 8 3.4.26 9 3.4.27 10 3.4.28 10 3.4.29 11 3.4.30 12 3.4.31 13 3.4.32 13
  3.4.33 14)

# The highest version of each kind that the files need, as Debian's
# Depends line.
function(sonbit_symbol_depends objdump files out)
  set(glibc "")
  set(glibcxx "")
  set(gcc "")
  foreach(file IN LISTS files)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "symbolDepends: ${file} is not built")
    endif()
    execute_process(COMMAND ${objdump} -T "${file}" OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "symbolDepends: ${objdump} -T ${file} failed")
    endif()
    string(REGEX MATCHALL "\\((GLIBC|GLIBCXX|GCC)_[0-9.]+\\)" versions "${symbols}")
    foreach(version IN LISTS versions)
      string(REGEX REPLACE "^\\((GLIBC|GLIBCXX|GCC)_([0-9.]+)\\)$" "\\1" kind "${version}")
      string(REGEX REPLACE "^\\((GLIBC|GLIBCXX|GCC)_([0-9.]+)\\)$" "\\2" number "${version}")
      string(TOLOWER ${kind} kind)
      if("${${kind}}" STREQUAL "" OR number VERSION_GREATER ${kind})
        set(${kind} ${number})
      endif()
    endforeach()
  endforeach()
  set(depends "")
  if(NOT glibc STREQUAL "")
    list(APPEND depends "libc6 (>= ${glibc})")
  endif()
  if(NOT gcc STREQUAL "")
    list(APPEND depends "libgcc-s1 (>= ${gcc})")
  endif()
  if(NOT glibcxx STREQUAL "")
    set(release "")
    set(releases ${SONBIT_GLIBCXX_RELEASES})
    while(releases)
      list(POP_FRONT releases symbol gccRelease)
      if(NOT glibcxx VERSION_LESS symbol)
        set(release ${gccRelease})
      endif()
    endwhile()
    if(release STREQUAL "" OR glibcxx VERSION_GREATER 3.4.33)
      message(FATAL_ERROR "symbolDepends: GLIBCXX_${glibcxx} is not in the table of GCC releases")
    endif()
    list(APPEND depends "libstdc++6 (>= ${release})")
  endif()
  list(JOIN depends ", " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND NOT CPACK_GENERATOR)
  sonbit_symbol_depends("${OBJDUMP}" "${FILES}" line)
  message("${line}")
  return()
endif()
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_SONBIT_OBJDUMP)
  foreach(component IN ITEMS UNSPECIFIED LIB)
    if(CPACK_SONBIT_${component}_FILES)
      sonbit_symbol_depends("${CPACK_SONBIT_OBJDUMP}" "${CPACK_SONBIT_${component}_FILES}" line)
      set(CPACK_DEBIAN_${component}_PACKAGE_DEPENDS "${line}")
    endif()
  endforeach()
endif()
