# What `cmake --install` puts under a prefix P:
#   P/bin/movie-helper                         the helper process
#   P/lib/libmovie-helper-client.so*           the client library a host links
#   P/include/movie-helper/*.h                 the client's public headers
#   P/lib/cmake/MovieHelper/                   find_package(MovieHelper), target MovieHelper::client
#   P/lib/pkgconfig/movie-helper-client.pc     the same for pkg-config
# Nothing in it names P: the package files find the prefix from their own
# place, and the library finds the helper from its own file, so the tree can be
# moved after it is installed.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The client as hosts get it: the client room and the surface code it maps
# frames with, as one shared library. Shared, so that at run time it knows
# which installation it belongs to (see HelperBinary.cpp). The rooms stay the
# static libraries the tests and tools link.
get_target_property(mh_client_sources mh_client SOURCES)
add_library(movie-helper-client SHARED ${mh_client_sources}
  ${PROJECT_SOURCE_DIR}/src/platform/surface/Surface.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/surface/SurfaceFormat.cpp)
set_target_properties(movie-helper-client PROPERTIES
  EXPORT_NAME client
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(movie-helper-client
  PRIVATE ${PROJECT_SOURCE_DIR}/src
  INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(movie-helper-client PUBLIC cxx_std_20)
file(RELATIVE_PATH mh_library_to_bin ${CMAKE_INSTALL_FULL_LIBDIR} ${CMAKE_INSTALL_FULL_BINDIR})
target_compile_definitions(movie-helper-client PRIVATE
  MH_LIBRARY_TO_HELPER="${mh_library_to_bin}/movie-helper")
target_link_libraries(movie-helper-client PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
# A sanitized library needs its runtime in the host too.
set(mh_host_link_flags "")
if(MH_SANITIZE)
  set(mh_host_link_flags -fsanitize=address,undefined)
  target_link_options(movie-helper-client INTERFACE ${mh_host_link_flags})
endif()

# The client's public headers: what a host includes as <movie-helper/...>. They
# include nothing of src/ but each other.
set(mh_public_headers
  ${PROJECT_SOURCE_DIR}/src/client/Client.h
  ${PROJECT_SOURCE_DIR}/src/client/HelperProcess.h
  ${PROJECT_SOURCE_DIR}/src/client/Replies.h
  ${PROJECT_SOURCE_DIR}/src/client/Result.h
  ${PROJECT_SOURCE_DIR}/src/client/SurfaceMappings.h
  ${PROJECT_SOURCE_DIR}/src/platform/surface/Surface.h
  ${PROJECT_SOURCE_DIR}/src/platform/surface/SurfaceFormat.h)

install(TARGETS movie-helper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS movie-helper-client EXPORT MovieHelperTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${mh_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/movie-helper)

set(mh_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/MovieHelper)
install(EXPORT MovieHelperTargets NAMESPACE MovieHelper:: DESTINATION ${mh_package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/MovieHelperConfig.cmake.in
  ${PROJECT_BINARY_DIR}/MovieHelperConfig.cmake INSTALL_DESTINATION ${mh_package_dir}
  PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MovieHelperConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MovieHelperConfig.cmake
  ${PROJECT_BINARY_DIR}/MovieHelperConfigVersion.cmake DESTINATION ${mh_package_dir})

# pkg-config: the paths are relative to the .pc file's own folder.
set(mh_pc_dir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH mh_pc_to_libdir ${mh_pc_dir} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH mh_pc_to_includedir ${mh_pc_dir} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
string(REGEX REPLACE "/$" "" mh_pc_to_libdir "${mh_pc_to_libdir}")
set(mh_pc_link_flags "")
foreach(flag IN LISTS mh_host_link_flags)
  string(APPEND mh_pc_link_flags " ${flag}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/movie-helper-client.pc.in
  ${PROJECT_BINARY_DIR}/movie-helper-client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/movie-helper-client.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
