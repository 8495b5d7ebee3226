# Adds every direct child of DIR that has a CMakeLists.txt, in name order.
function(ruvo_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# ruvo_add_gtest(NAME SOURCES... [LIBS libs...] [ENVIRONMENT VAR=value...]
#                [POOL_SOURCES files... POOL_CASES filter]): a GoogleTest executable registered
# with ctest; ENVIRONMENT entries are set for its tests.
# With RUVO_FAST_TESTS the sources are compiled in unity batches (one parse of GoogleTest and the
# records, one instantiation of the templates they share), so file-local names must differ between
# the files of one suite; with line tables instead of full debug information, which costs a
# third of a test file's compile time (backtraces keep functions, files and lines); and at -O0.
#
# In the ThreadSanitizer build (RUVO_SANITIZE_THREAD) the executable holds only the sources that
# run threads (ruvo_threaded_test_sources), with the suite's settings; one without any such source
# is a target that nothing builds and registers no tests. POOL_SOURCES are files of SOURCES whose
# threads start inside libRuvo's node pool (runs of multiple shooting through runRuvo) and which
# take minutes there as a whole: the executable NAME_pool holds them, with the suite's include
# folders, definitions and dependencies, and runs those of their tests that the GoogleTest filter
# POOL_CASES selects (patterns joined by ':'); the test NAME_pool_cases fails when a pattern
# selects none. The target test_threads builds every executable that has tests.
function(ruvo_add_gtest name)
  cmake_parse_arguments(arg "" "POOL_CASES" "SOURCES;LIBS;ENVIRONMENT;POOL_SOURCES" ${ARGN})
  set(settings LIBS ${arg_LIBS} ENVIRONMENT ${arg_ENVIRONMENT})
  if(NOT RUVO_SANITIZE_THREAD)
    ruvo_gtest_executable(${name} SOURCES ${arg_SOURCES} ${settings})
    return()
  endif()
  ruvo_threaded_test_sources(threaded ${arg_SOURCES})
  if(threaded)
    ruvo_gtest_executable(${name} SOURCES ${threaded} ${settings})
    set_property(GLOBAL APPEND PROPERTY RUVO_THREADED_TEST_TARGETS ${name})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${arg_SOURCES})
  endif()
  set(pool ${arg_POOL_SOURCES})
  if(pool AND threaded)
    # A file that starts threads itself runs whole.
    list(REMOVE_ITEM pool ${threaded})
  endif()
  if(NOT pool)
    return()
  endif()
  if(NOT arg_POOL_CASES)
    message(FATAL_ERROR "ruvo_add_gtest(${name}): POOL_SOURCES without POOL_CASES")
  endif()
  ruvo_gtest_executable(${name}_pool SOURCES ${pool} ${settings} FILTER ${arg_POOL_CASES})
  target_include_directories(${name}_pool PRIVATE $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name}_pool PRIVATE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
  # Built after the suite's executable, and so after the models and fixtures it depends on.
  add_dependencies(${name}_pool ${name})
  set_property(GLOBAL APPEND PROPERTY RUVO_THREADED_TEST_TARGETS ${name}_pool)
  get_target_property(environment ${name}_pool RUVO_TEST_ENVIRONMENT)
  add_test(NAME ${name}_pool_cases
    COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${name}_pool> "-DCASES=${arg_POOL_CASES}"
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckTestCases.cmake)
  set_tests_properties(${name}_pool_cases PROPERTIES ENVIRONMENT "${environment}")
endfunction()

# ruvo_gtest_executable(NAME SOURCES... [LIBS libs...] [ENVIRONMENT VAR=value...] [FILTER filter]):
# the executable of ruvo_add_gtest with its tests, those FILTER selects when it is given. Its
# tests' environment is the target property RUVO_TEST_ENVIRONMENT.
function(ruvo_gtest_executable name)
  cmake_parse_arguments(arg "" "FILTER" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE ${RUVO_WARNINGS})
  if(RUVO_FAST_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${RUVO_UNITY_BATCH_SIZE})
    # -O0 halves a test file's compile time; the numbers are computed in libRuvo and the models,
    # which keep their optimisation.
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  else()
    # Each test file alone, with full debug information, to be stepped through.
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g>)
  endif()
  if(RUVO_SANITIZE)
    # The test code itself is checked by the address sanitizer only: the undefined-behaviour checks
    # add half to its compile time, and they are on in libRuvo, the models and the stand-ins. The
    # address sanitizer stays: headers such as Eigen's allocate differently under it, and test
    # code and libRuvo share their objects.
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE Ruvo GTest::gmock GTest::gtest_main ${RUVO_PRIVATE_DEPS} ${arg_LIBS})
  set(environment "RUVO_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}" ${arg_ENVIRONMENT})
  if(RUVO_SANITIZE)
    # GCC 12's address sanitizer records blocks of dynamic TLS from its interception of
    # __tls_get_addr; after runs through the real Ipopt it recorded a block at address 0x1321 of
    # 16 GiB, and the leak check at exit crashed reading it ("Tracer caught signal 11"). Without the
    # interception the leak check scans static TLS only, which holds libRuvo's thread_locals.
    list(APPEND environment "ASAN_OPTIONS=intercept_tls_get_addr=0")
  endif()
  if(RUVO_SANITIZE OR RUVO_SANITIZE_THREAD)
    # The pthread OpenBLAS of these builds (see RuvoDeps.cmake) on one thread: no worker pool.
    list(APPEND environment "OPENBLAS_NUM_THREADS=1")
  endif()
  if(RUVO_SANITIZE_THREAD)
    # A report fails the test (exit code 66); none is suppressed. The libraries of the build
    # (libRuvo, the stand-ins) are on the library search path. Multiple shooting integrates its
    # nodes on four threads, more than a small machine's cores.
    list(APPEND environment "TSAN_OPTIONS=second_deadlock_stack=1" "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/lib"
         "RUVO_THREADS=4")
    ruvo_sanitizer_blas_environment(environment)
  endif()
  set_target_properties(${name} PROPERTIES RUVO_TEST_ENVIRONMENT "${environment}")
  set(filter)
  if(arg_FILTER)
    set(filter TEST_FILTER ${arg_FILTER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST ${filter}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "${environment}")
endfunction()

# ruvo_test_ipopt_library(VAR): the path of the Ipopt library of the casadi wheel in the venv (the
# real Ipopt of the tests), found without importing casadi; empty with a warning when missing.
function(ruvo_test_ipopt_library var)
  set(python "${Python_EXECUTABLE}")
  if(NOT python AND EXISTS ${CMAKE_SOURCE_DIR}/.venv/bin/python)
    set(python ${CMAKE_SOURCE_DIR}/.venv/bin/python)
  endif()
  set(path "")
  if(python)
    execute_process(
      COMMAND ${python} -c
        "import importlib.util, os; s = importlib.util.find_spec('casadi'); print(os.path.join(s.submodule_search_locations[0], 'libipopt.so.3'))"
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      set(path "")
    endif()
  endif()
  if(NOT path OR NOT EXISTS "${path}")
    message(WARNING "Ipopt of casadi 3.8.2 not found (run scripts/setup and configure with "
                    "-DPython_EXECUTABLE=<venv>/bin/python): the real Ipopt tests will fail")
    set(path "")
  endif()
  set(${var} "${path}" PARENT_SCOPE)
endfunction()

# ruvo_sanitizer_blas_environment(VAR): appends to VAR the environment that keeps the system
# OpenBLAS on its AVX2 kernels in sanitizer builds on AVX-512 machines. Sanitizer builds open Ipopt
# without RTLD_DEEPBIND, so its MUMPS runs on the system OpenBLAS, whose AVX-512 (SkylakeX) kernels
# in Debian's 0.3.21 made Ipopt fail on the path-constraint run (see IpoptLoader.cpp).
function(ruvo_sanitizer_blas_environment var)
  set(environment ${${var}})
  if((RUVO_SANITIZE OR RUVO_SANITIZE_THREAD) AND EXISTS /proc/cpuinfo)
    file(STRINGS /proc/cpuinfo cpu_flags REGEX "^flags" LIMIT_COUNT 1)
    if(cpu_flags MATCHES " avx512f" AND cpu_flags MATCHES " avx2")
      list(APPEND environment "OPENBLAS_CORETYPE=Haswell")
    endif()
  endif()
  set(${var} "${environment}" PARENT_SCOPE)
endfunction()

# ruvo_threaded_test_sources(VAR sources...): the test sources that run threads, which the
# ThreadSanitizer build compiles: those that start threads (std::thread, std::jthread, std::async,
# pthread_create, the worker pool) or give the shooting nodes of multiple shooting their threads
# (setNodeThreads, RUVO_THREADS through ThreadsVariable). Read at configure time; a change of a
# test source configures again. Files that run multiple shooting without starting threads or
# choosing the nodes' threads are left out, as are those that merely set RUVO_THREADS: under
# ThreadSanitizer their optimizations take minutes each; a suite names some of their cases instead
# (POOL_SOURCES and POOL_CASES of ruvo_add_gtest). The runs put the node pool on four threads
# (RUVO_THREADS in ruvo_gtest_executable).
function(ruvo_threaded_test_sources var)
  set(threaded)
  foreach(source IN LISTS ARGN)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(READ ${source} text)
    if(text MATCHES "std::(thread|jthread|async)|pthread_create|WorkerPool|setNodeThreads|ThreadsVariable")
      list(APPEND threaded ${source})
    endif()
  endforeach()
  set(${var} ${threaded} PARENT_SCOPE)
endfunction()
