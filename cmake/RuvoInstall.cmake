# `cmake --install`: libRuvo with the libraries it loads or links (the model base library, the FMI
# layer, the solver stand-ins), the headers of the file sets and the CMake package Ruvo, so that
#   find_package(Ruvo) + target_link_libraries(app PRIVATE Ruvo::Ruvo)      builds a program and
#   find_package(Ruvo) + target_link_libraries(model PRIVATE Ruvo::KelmKit) builds a model library.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RUVO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ruvo)
set(RUVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ruvo)

# Everything lies in one library folder, in the build tree (lib/) as once installed: libRuvo finds
# the others beside itself, the stand-ins by their default names. Its run path is $ORIGIN alone in
# both places; a build-tree run path rewritten at install would carry an empty entry, which makes
# the loader search the working directory.
set(ruvo_installed_libraries Ruvo ModelBase FmiLib)
set(ruvo_installed_standins SnoptStandIn NpsolStandIn FilterSqpStandIn)
set_target_properties(Ruvo PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)

install(TARGETS ${ruvo_installed_libraries} KelmKit EXPORT RuvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${RUVO_INSTALL_INCLUDEDIR})
install(TARGETS ${ruvo_installed_standins} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# TODO(lead): the JSON readers (target RuvoJsonReaders, header json_readers/JsonReaders.hpp) join
# the export set here once they are on main.

install(EXPORT RuvoTargets NAMESPACE Ruvo:: DESTINATION ${RUVO_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/RuvoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/RuvoConfig.cmake INSTALL_DESTINATION ${RUVO_INSTALL_CMAKEDIR})
# 0.x: a new minor version may change the records.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/RuvoConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/RuvoConfig.cmake
              ${CMAKE_BINARY_DIR}/package/RuvoConfigVersion.cmake
  DESTINATION ${RUVO_INSTALL_CMAKEDIR})
