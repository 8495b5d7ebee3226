# Run by ctest: cmake -DBUILD_DIR=... -DWORK_DIR=... -DEXAMPLE_DIR=... -DHEADERS_DIR=...
#                     -DCXX_COMPILER=... -DGENERATOR=... -P TestInstalledPackage.cmake
foreach(var BUILD_DIR WORK_DIR EXAMPLE_DIR HEADERS_DIR CXX_COMPILER GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The installed libraries never name the build tree; libRuvo finds the others by the run path
# $ORIGIN first, then system library folders only (the serial BLAS's); an empty entry would make
# the loader search the working directory.
find_program(readelf readelf)
if(readelf)
  foreach(lib libRuvo.so libModelBase.so libFmiLib.so)
    run("readelf ${lib}" ${readelf} -d ${prefix}/lib/${lib})
    if(run_output MATCHES "${BUILD_DIR}")
      message(FATAL_ERROR "installed ${lib} names the build tree:\n${run_output}")
    endif()
  endforeach()
  run("readelf libRuvo.so" ${readelf} -d ${prefix}/lib/libRuvo.so)
  string(REGEX MATCHALL "R(UN)?PATH\\)[^\n]*\\[[^]\n]*\\]" runpaths "${run_output}")
  list(LENGTH runpaths count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "installed libRuvo.so must have one run path:\n${run_output}")
  endif()
  string(REGEX REPLACE "^.*\\[(.*)\\]$" "\\1" entries "${runpaths}")
  string(REPLACE ":" ";" entries "${entries}")
  list(GET entries 0 first)
  if(NOT first STREQUAL "$ORIGIN")
    message(FATAL_ERROR "installed libRuvo.so must look in its own folder first: ${runpaths}")
  endif()
  foreach(entry IN LISTS entries)
    if(entry STREQUAL "")
      message(FATAL_ERROR "installed libRuvo.so has an empty run path entry: ${runpaths}")
    elseif(NOT entry STREQUAL "$ORIGIN" AND NOT entry MATCHES "^/(usr/)?lib(64)?/")
      message(FATAL_ERROR "installed libRuvo.so's run path names ${entry}: ${runpaths}")
    endif()
  endforeach()
endif()

# Configures and builds SOURCE in WORK_DIR/NAME against the prefix alone; the package found must be
# the installed one.
function(build_against_prefix name source)
  set(binary ${WORK_DIR}/${name})
  run("configuring ${name}" ${CMAKE_COMMAND} -S ${source} -B ${binary} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  file(STRINGS ${binary}/CMakeCache.txt found REGEX "^Ruvo_DIR:")
  if(NOT found STREQUAL "Ruvo_DIR:PATH=${prefix}/lib/cmake/Ruvo")
    message(FATAL_ERROR "${name} found the package elsewhere: ${found}")
  endif()
  run("building ${name}" ${CMAKE_COMMAND} --build ${binary} --parallel 2)
endfunction()

build_against_prefix(headers ${HEADERS_DIR})
build_against_prefix(example ${EXAMPLE_DIR})

# The model is loaded by its name from the working directory, which holds libdecay.so.
execute_process(COMMAND ${WORK_DIR}/example/decay_runs WORKING_DIRECTORY ${WORK_DIR}/example
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example failed (${rc})")
endif()
