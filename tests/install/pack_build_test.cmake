# The game's build of tests/install/pack_build, for real: with make (ca65 and ld65
# assemble the include, the C compiler compiles the header) and with CMake;
# the ROM and the player's bytes must be the blob, and a changed sample
# must make the build run again.
#   cmake -DPACK=... -DWAVGEN=... -DSOURCE=... -DWORK=... -P pack_build_test.cmake
file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE}/tests/install/pack_build/ DESTINATION ${WORK}/game)
file(MAKE_DIRECTORY ${WORK}/game/samples)
file(COPY ${SOURCE}/examples/example.wav DESTINATION ${WORK}/game/samples)
execute_process(COMMAND ${WAVGEN} ${WORK}/game/samples/jingle.wav 30000 44100 16 2 tune OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

function(same a b what)
  file(SHA256 ${a} left)
  file(SHA256 ${b} right)
  if(NOT left STREQUAL right)
    message(FATAL_ERROR "${what}: ${a} and ${b} differ")
  endif()
  message(STATUS "${what}: the same bytes")
endfunction()

find_program(MAKE_PROGRAM NAMES make gmake REQUIRED)
execute_process(COMMAND ${MAKE_PROGRAM} -C ${WORK}/game SONBIT_PACK=${PACK} COMMAND_ERROR_IS_FATAL ANY)
same(${WORK}/game/rom.bin ${WORK}/game/build/samples.bin "make: the assembled ROM")
execute_process(COMMAND ${WORK}/game/player OUTPUT_FILE ${WORK}/player.out COMMAND_ERROR_IS_FATAL ANY)
same(${WORK}/player.out ${WORK}/game/build/samples.bin "make: the compiled header")
# The streams are sonbit's: jingle.wav is 44100 Hz, so --rate 22050 is PITCH 200.
execute_process(COMMAND ${PACK} --pitch 200 -o ${WORK}/direct ${WORK}/game/samples/jingle.wav COMMAND_ERROR_IS_FATAL ANY)
file(READ ${WORK}/direct/jingle.pcm direct HEX)
file(READ ${WORK}/game/build/pcm/jingle.pcm packed HEX)
string(FIND "${packed}" "${direct}" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "the packed jingle does not begin with its stream")
endif()
# Up to date, then out of date once a sample changes.
execute_process(COMMAND ${MAKE_PROGRAM} -q -C ${WORK}/game SONBIT_PACK=${PACK} RESULT_VARIABLE fresh)
if(NOT fresh EQUAL 0)
  message(FATAL_ERROR "make: not up to date after the build")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1)
execute_process(COMMAND ${CMAKE_COMMAND} -E touch ${WORK}/game/samples/jingle.wav)
execute_process(COMMAND ${MAKE_PROGRAM} -q -C ${WORK}/game SONBIT_PACK=${PACK} RESULT_VARIABLE stale)
if(stale EQUAL 0)
  message(FATAL_ERROR "make: a changed sample did not make the build run again")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/game -B ${WORK}/cmake -G Ninja -DSONBIT_PACK=${PACK}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/cmake OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WORK}/cmake/player OUTPUT_FILE ${WORK}/cmake-player.out COMMAND_ERROR_IS_FATAL ANY)
same(${WORK}/cmake-player.out ${WORK}/cmake/samples.bin "CMake: the compiled header")
