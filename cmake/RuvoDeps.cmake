# System dependencies, as Debian 12 and 13 ship them. Each becomes an imported target Ruvo::<name>.
find_package(Threads REQUIRED)

function(ruvo_import name)
  cmake_parse_arguments(arg "" "HEADER;SUFFIX" "LIBS;OPTIONAL_LIBS" ${ARGN})
  find_path(${name}_INCLUDE_DIR ${arg_HEADER} PATH_SUFFIXES ${arg_SUFFIX} REQUIRED)
  set(libs)
  foreach(lib IN LISTS arg_LIBS)
    find_library(${name}_${lib}_LIBRARY ${lib} REQUIRED)
    list(APPEND libs ${${name}_${lib}_LIBRARY})
  endforeach()
  foreach(lib IN LISTS arg_OPTIONAL_LIBS)
    find_library(${name}_${lib}_LIBRARY ${lib})
    if(${name}_${lib}_LIBRARY)
      list(APPEND libs ${${name}_${lib}_LIBRARY})
    endif()
  endforeach()
  add_library(Ruvo::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(Ruvo::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_INCLUDE_DIR}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${${name}_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${libs}")
endfunction()

# CSparse ships as CXSparse: <suitesparse/cs.h>, -lcxsparse.
ruvo_import(cxsparse HEADER suitesparse/cs.h LIBS cxsparse)
ruvo_import(klu HEADER klu.h SUFFIX suitesparse LIBS klu amd colamd btf suitesparseconfig)
ruvo_import(cminpack HEADER cminpack.h SUFFIX cminpack-1 LIBS cminpack)
ruvo_import(colpack HEADER ColPack/ColPackHeaders.h LIBS ColPack)
ruvo_import(nlopt HEADER nlopt.h LIBS nlopt)
ruvo_import(sundials HEADER idas/idas.h
  LIBS sundials_idas sundials_nvecserial sundials_sunmatrixdense sundials_sunmatrixsparse
       sundials_sunlinsoldense sundials_sunlinsolklu
  OPTIONAL_LIBS sundials_core)  # SUNDIALS 7 keeps SUNContext in its own library
# SUNDIALS 7 built with MPI (as Debian builds it) includes <mpi.h> from its headers and names
# MPI_COMM_NULL for a context without a communicator.
file(STRINGS "${sundials_INCLUDE_DIR}/sundials/sundials_config.h" sundials_major
  REGEX "^#define SUNDIALS_VERSION_MAJOR [0-9]+")
file(STRINGS "${sundials_INCLUDE_DIR}/sundials/sundials_config.h" sundials_mpi
  REGEX "^#define SUNDIALS_MPI_ENABLED 1")
string(REGEX REPLACE "[^0-9]" "" sundials_major "${sundials_major}")
if(sundials_major GREATER_EQUAL 7 AND sundials_mpi)
  find_package(MPI REQUIRED COMPONENTS C)
  set_property(TARGET Ruvo::sundials APPEND PROPERTY INTERFACE_LINK_LIBRARIES MPI::MPI_C)
endif()
# OpenBLAS in its single-threaded build: the pthread build starts a pool of worker threads as soon
# as it is loaded, for vector kernels far too short to share out. Both builds have one soname, so
# libRuvo's run path names the serial build's folder (RUVO_BLAS_RUNPATH).
ruvo_import(blas HEADER cblas.h SUFFIX openblas openblas-pthread LIBS)
find_library(blas_serial_LIBRARY NAMES libopenblas.so.0
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial /usr/lib64/openblas-serial
  NO_DEFAULT_PATH REQUIRED)
set(blas_library "${blas_serial_LIBRARY}")
# Sanitizer builds open Ipopt without RTLD_DEEPBIND (the runtimes refuse it), so Ipopt's MUMPS
# calls the OpenBLAS that libRuvo loaded. The serial build's GEMM hands one work buffer to every
# thread: products computed on several threads at once came out wrong (8 threads, 120 x 120, 16
# of 2400 wrong). Those builds take the pthread build, whose buffers are locked, on one thread
# (OPENBLAS_NUM_THREADS=1 in their test environment, so that it starts no pool).
if(RUVO_SANITIZE OR RUVO_SANITIZE_THREAD)
  find_library(blas_pthread_LIBRARY NAMES libopenblas.so.0
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread /usr/lib64/openblas-pthread
    NO_DEFAULT_PATH REQUIRED)
  set(blas_library "${blas_pthread_LIBRARY}")
endif()
set_target_properties(Ruvo::blas PROPERTIES INTERFACE_LINK_LIBRARIES "${blas_library}")
get_filename_component(RUVO_BLAS_RUNPATH "${blas_library}" DIRECTORY)
ruvo_import(minizip HEADER minizip/unzip.h LIBS minizip)

find_package(ZLIB REQUIRED)
find_package(EXPAT REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(nlohmann_json 3.10 REQUIRED)
if(RUVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(RUVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Everything libRuvo links privately.
set(RUVO_PRIVATE_DEPS Ruvo::cxsparse Ruvo::klu Ruvo::cminpack Ruvo::colpack Ruvo::nlopt
    Ruvo::sundials Ruvo::blas Ruvo::minizip ZLIB::ZLIB EXPAT::EXPAT Eigen3::Eigen
    nlohmann_json::nlohmann_json)
