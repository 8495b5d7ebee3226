# `cmake --install`: libRuvo with the libraries it loads or links (the model base library, the FMI
# layer, the solver stand-ins), the JSON readers, the headers of the file sets and the CMake package
# Ruvo, so that
#   find_package(Ruvo) + target_link_libraries(app PRIVATE Ruvo::Ruvo)      builds a program and
#   find_package(Ruvo) + target_link_libraries(model PRIVATE Ruvo::KelmKit) builds a model library.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RUVO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ruvo)
set(RUVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ruvo)

# Everything lies in one library folder, as in the build tree (lib/): libRuvo finds the others
# beside itself through its run path $ORIGIN, the stand-ins by their default names.
set(ruvo_installed_libraries Ruvo ModelBase FmiLib)
set(ruvo_installed_standins SnoptStandIn NpsolStandIn FilterSqpStandIn)

# The JSON readers are a static library (Ruvo::JsonReaders) over libRuvo.
set_target_properties(RuvoJsonReaders PROPERTIES EXPORT_NAME JsonReaders)
install(TARGETS ${ruvo_installed_libraries} KelmKit RuvoJsonReaders EXPORT RuvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${RUVO_INSTALL_INCLUDEDIR})
install(TARGETS ${ruvo_installed_standins} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(EXPORT RuvoTargets NAMESPACE Ruvo:: DESTINATION ${RUVO_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/RuvoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/RuvoConfig.cmake INSTALL_DESTINATION ${RUVO_INSTALL_CMAKEDIR})
# 0.x: a new minor version may change the records.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/RuvoConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/RuvoConfig.cmake
              ${CMAKE_BINARY_DIR}/package/RuvoConfigVersion.cmake
  DESTINATION ${RUVO_INSTALL_CMAKEDIR})
