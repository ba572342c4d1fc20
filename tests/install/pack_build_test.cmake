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
# Eight samples of 8000 to 64000 frames for the banks: 23 KiB of streams at
# 33144 Hz, three of them longer than one sample the chip plays.
file(MAKE_DIRECTORY ${WORK}/game/banked)
foreach(n RANGE 1 8)
  math(EXPR frames "8000 * ${n}")
  execute_process(COMMAND ${WAVGEN} ${WORK}/game/banked/hit${n}.wav ${frames} 44100 16 1 tune OUTPUT_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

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
file(GLOB samples_banked ${WORK}/game/banked/*.wav)
# The banked ROM: its banks are the blob, and the table read back out of it
# leads to every stream.
execute_process(COMMAND ${MAKE_PROGRAM} -C ${WORK}/game SONBIT_PACK=${PACK} banked COMMAND_ERROR_IS_FATAL ANY)
file(READ ${WORK}/game/banked.bin rom_banks HEX LIMIT 32768)
file(READ ${WORK}/game/build/banks.bin blob_banks HEX)
if(NOT rom_banks STREQUAL blob_banks)
  message(FATAL_ERROR "the banked ROM's banks are not the blob")
endif()
execute_process(COMMAND ${WORK}/game/romcheck ${WORK}/game/banked.bin COMMAND_ERROR_IS_FATAL ANY)
# The same ROM from cc65: the C source's banks are the blob's, and its table
# leads to every stream.
file(READ ${WORK}/game/cbanked.bin cc65_banks HEX LIMIT 32768)
if(NOT cc65_banks STREQUAL blob_banks)
  message(FATAL_ERROR "the cc65 program's banks are not the blob")
endif()
file(STRINGS ${WORK}/game/cbanked.table cc65_table)
execute_process(COMMAND ${WORK}/game/romcheck ${WORK}/game/cbanked.bin ${cc65_table} COMMAND_ERROR_IS_FATAL ANY)
# The header and the C source in strict C99, with the C compiler and with
# clang where it is.
execute_process(COMMAND ${MAKE_PROGRAM} -C ${WORK}/game SONBIT_PACK=${PACK} c99 COMMAND_ERROR_IS_FATAL ANY)
find_program(CLANG clang)
if(CLANG)
  execute_process(COMMAND ${MAKE_PROGRAM} -C ${WORK}/game SONBIT_PACK=${PACK} CC=${CLANG} c99 COMMAND_ERROR_IS_FATAL ANY)
endif()
# Three banks hold too little: the run names the sample that does not fit,
# and writes nothing.
execute_process(COMMAND ${PACK} --quiet --rate ntsc:15 --length-unit 16 --length-extra 1 --align 64 --max-bytes 4081
    --registers --bank-size 8192 --banks 3 -o ${WORK}/overflow --blob ${WORK}/overflow.bin ${samples_banked}
  RESULT_VARIABLE overflow ERROR_VARIABLE overflow_said)
if(NOT overflow EQUAL 1 OR NOT overflow_said MATCHES "hit8.wav: hit8_0 does not fit: 4081 bytes needed"
   OR EXISTS ${WORK}/overflow.bin OR EXISTS ${WORK}/overflow)
  message(FATAL_ERROR "three banks for four banks' samples: status ${overflow}, said: ${overflow_said}")
endif()
message(STATUS "the banked ROM: every sample where its registers say; an overflow named")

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
