# Installs the build into a fresh prefix, then builds the README's C example
# against it through find_package and through pkg-config, runs it, and
# checks its stream of the example against the committed digest.
#   cmake -DBUILD=... -DSOURCE=... -DWORK=... -DLIBDIR=lib -P consumer_test.cmake
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(STRINGS ${SOURCE}/tests/digests.txt lines REGEX "  example.wav 150 -3$")
string(REGEX REPLACE " .*" "" expected "${lines}")

function(check stream how)
  file(SHA256 ${stream} got)
  if(NOT got STREQUAL expected)
    message(FATAL_ERROR "${how}: the stream's SHA-256 ${got} is not ${expected}")
  endif()
  message(STATUS "${how}: ${got}")
endfunction()

# The example, as the README shows it.
file(READ ${SOURCE}/README.md readme)
string(FIND "${readme}" "```c\n" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "README.md has no C example")
endif()
math(EXPR begin "${begin} + 5")
string(SUBSTRING "${readme}" ${begin} -1 rest)
string(FIND "${rest}" "\n```" length)
string(SUBSTRING "${rest}" 0 ${length} program)
file(WRITE ${WORK}/app.c "${program}\n")
file(COPY ${SOURCE}/examples/example.wav DESTINATION ${WORK}/run)

# find_package
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/consumer -B ${WORK}/cmake -G Ninja
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release -DAPP_SOURCE=${WORK}/app.c OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/cmake OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WORK}/cmake/consumer WORKING_DIRECTORY ${WORK}/run COMMAND_ERROR_IS_FATAL ANY)
check(${WORK}/run/example.pcm find_package)
file(REMOVE ${WORK}/run/example.pcm)

# pkg-config
find_program(PKG_CONFIG pkg-config REQUIRED)
find_program(CC NAMES cc gcc REQUIRED)
set(libdir ${prefix}/${LIBDIR})
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
# The .pc file names the prefix it was configured for; this one is elsewhere.
execute_process(COMMAND ${PKG_CONFIG} --define-variable=prefix=${prefix} --cflags --libs sonbit
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CC} -std=c99 -Wall -Werror ${WORK}/app.c ${flags} -o ${WORK}/pkg-consumer
  COMMAND_ERROR_IS_FATAL ANY)
set(ENV{LD_LIBRARY_PATH} ${libdir})
execute_process(COMMAND ${WORK}/pkg-consumer WORKING_DIRECTORY ${WORK}/run COMMAND_ERROR_IS_FATAL ANY)
check(${WORK}/run/example.pcm pkg-config)
