# Installs the build into a fresh prefix, then builds the C and C++ of docs/library.md
# examples against it through find_package and through pkg-config, runs
# them, and checks each one's stream of the example against the committed
# digest. A cross build's examples are built with its toolchain and run
# through its emulator (wine, qemu-user).
#   cmake -DBUILD=... -DSOURCE=... -DWORK=... -DLIBDIR=lib -DCC=cc -DCXX=c++
#         [-DTOOLCHAIN=file -DEMULATOR=a|b|c] -P consumer_test.cmake
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
# What only the Debian packages carry stays out of a prefix.
foreach(packaged share/lintian lib/python3 share/doc/libsonbit1 share/doc/libsonbit-dev)
  if(EXISTS ${prefix}/${packaged})
    message(FATAL_ERROR "an install into a prefix carries the packages' ${packaged}")
  endif()
endforeach()
file(STRINGS ${SOURCE}/tests/digests.txt lines REGEX "  example.wav 150 -3$")
string(REGEX REPLACE " .*" "" expected "${lines}")
string(REPLACE "|" ";" emulator "${EMULATOR}")
# A Windows program finds its DLLs beside it: the library's, and the C++
# runtime's that a mingw-w64 program is shipped with.
file(GLOB dlls ${prefix}/*.dll)
if(dlls)
  foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CXX} -print-file-name=${runtime} OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND dlls ${path})
  endforeach()
endif()

# Runs a built example in the run folder and checks the stream it wrote.
function(run_and_check program how)
  get_filename_component(folder ${program} DIRECTORY)
  foreach(dll IN LISTS dlls)
    file(COPY ${dll} DESTINATION ${folder})
  endforeach()
  file(REMOVE ${WORK}/run/example.pcm)
  execute_process(COMMAND ${emulator} ${program} WORKING_DIRECTORY ${WORK}/run COMMAND_ERROR_IS_FATAL ANY)
  file(SHA256 ${WORK}/run/example.pcm got)
  if(NOT got STREQUAL expected)
    message(FATAL_ERROR "${how}: the stream's SHA-256 ${got} is not ${expected}")
  endif()
  message(STATUS "${how}: ${got}")
endfunction()

# An example, as docs/library.md shows it, into file.
function(example fence file)
  file(READ ${SOURCE}/docs/library.md readme)
  string(FIND "${readme}" "```${fence}\n" begin)
  if(begin EQUAL -1)
    message(FATAL_ERROR "docs/library.md has no ${fence} example")
  endif()
  string(LENGTH "```${fence}\n" skip)
  math(EXPR begin "${begin} + ${skip}")
  string(SUBSTRING "${readme}" ${begin} -1 rest)
  string(FIND "${rest}" "\n```" length)
  string(SUBSTRING "${rest}" 0 ${length} program)
  file(WRITE ${file} "${program}\n")
endfunction()
example(c ${WORK}/app.c)
example(cpp ${WORK}/app.cpp)
file(COPY ${SOURCE}/examples/example.wav DESTINATION ${WORK}/run)

# find_package
set(toolchain)
if(TOOLCHAIN)
  # A toolchain's finds look under its own root only: the package is named
  # by its folder, as a cross-building user names it.
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dsonbit_DIR=${prefix}/${LIBDIR}/cmake/sonbit)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/install/consumer -B ${WORK}/cmake -G Ninja ${toolchain}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release -DAPP_SOURCE=${WORK}/app.c -DAPP_CXX_SOURCE=${WORK}/app.cpp
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/cmake OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(GLOB programs ${WORK}/cmake/consumer ${WORK}/cmake/consumer.exe)
run_and_check(${programs} "find_package, C")
file(GLOB programs ${WORK}/cmake/consumer_cxx ${WORK}/cmake/consumer_cxx.exe)
run_and_check(${programs} "find_package, C++")

# The static library from a project that enables C alone.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/install/consumer_c -B ${WORK}/cmake_c -G Ninja ${toolchain}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release -DAPP_SOURCE=${WORK}/app.c OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/cmake_c OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(GLOB programs ${WORK}/cmake_c/consumer_static ${WORK}/cmake_c/consumer_static.exe)
run_and_check(${programs} "find_package, C alone, the static library")

# pkg-config
find_program(PKG_CONFIG pkg-config REQUIRED)
set(libdir ${prefix}/${LIBDIR})
set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig)
# The .pc file names the prefix it was installed under (on Windows, finds
# it from its own folder): nothing to say but where to find it.
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs sonbit
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT flags MATCHES "-I${prefix}/(${LIBDIR}/pkgconfig/\\.\\./\\.\\./)?include")
  message(FATAL_ERROR "sonbit.pc does not lead to the prefix it was installed under: ${flags}")
endif()
# The static library's flags on Linux: the C++ runtime and threads.
if(NOT dlls)
  execute_process(COMMAND ${PKG_CONFIG} --static --libs sonbit OUTPUT_VARIABLE static_flags
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(static_flags UNIX_COMMAND "${static_flags}")
  file(MAKE_DIRECTORY ${WORK}/pkg)
  execute_process(COMMAND ${CC} -std=c99 -Wall -Werror ${WORK}/app.c -I${prefix}/include ${libdir}/libsonbit.a
    ${static_flags} -o ${WORK}/pkg/consumer_static COMMAND_ERROR_IS_FATAL ANY)
  run_and_check(${WORK}/pkg/consumer_static "pkg-config --static, C, the static library")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
set(ENV{LD_LIBRARY_PATH} ${libdir})
file(MAKE_DIRECTORY ${WORK}/pkg)
set(exe)
if(dlls)
  set(exe .exe)
endif()
execute_process(COMMAND ${CC} -std=c99 -Wall -Werror ${WORK}/app.c ${flags} -o ${WORK}/pkg/consumer${exe}
  COMMAND_ERROR_IS_FATAL ANY)
run_and_check(${WORK}/pkg/consumer${exe} "pkg-config, C")
execute_process(COMMAND ${CXX} -std=c++20 -Wall -Wextra -Wconversion -Werror ${WORK}/app.cpp ${flags}
  -o ${WORK}/pkg/consumer_cxx${exe} COMMAND_ERROR_IS_FATAL ANY)
run_and_check(${WORK}/pkg/consumer_cxx${exe} "pkg-config, C++")
