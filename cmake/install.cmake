# What `cmake --install` puts under the prefix: libveltrine_shared.so, the
# hosts' header veltrine/veltrine.h with the headers it includes (one
# include/veltrine tree), a pkg-config file (veltrine.pc) and a CMake package
# (find_package(veltrine) gives the imported target veltrine::veltrine).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELTRINE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/veltrine)

# The installed headers are the include closure of veltrine/veltrine.h: the
# headers it includes, followed to the end. The rest of each layer's include
# root (the wire, the tracker, the mirror rings, every detail/ header, ...)
# stays in the tree. Sets VELTRINE_PUBLIC_HEADERS (absolute paths),
# VELTRINE_PUBLIC_HEADER_DIRS (the matching path inside the include tree) and
# VELTRINE_PUBLIC_USES_BOOST.
function(veltrine_collect_public_headers umbrella)
  set(roots "")
  foreach(target ${VELTRINE_LAYERS})
    string(REGEX REPLACE "^veltrine_" "" layer ${target})
    list(APPEND roots ${VELTRINE_RPC}/include/${layer})
  endforeach()
  set(queue "")
  foreach(root ${roots})
    if(EXISTS ${root}/${umbrella})
      list(APPEND queue ${root}/${umbrella})
    endif()
  endforeach()
  if(NOT queue)
    message(FATAL_ERROR "No layer's include root holds ${umbrella}")
  endif()

  set(headers "")
  set(dirs "")
  set(seen "")
  set(uses_boost FALSE)
  while(queue)
    list(POP_FRONT queue header)
    if(header IN_LIST headers)
      continue()
    endif()
    set(relative "")
    foreach(root ${roots})
      file(RELATIVE_PATH candidate ${root} ${header})
      if(NOT candidate MATCHES "^\\.\\./")
        set(relative ${candidate})
        break()
      endif()
    endforeach()
    if(relative IN_LIST seen)
      message(FATAL_ERROR "Two layers hold ${relative}: the installed include tree can hold one")
    endif()
    if(relative MATCHES "/detail/")
      message(FATAL_ERROR "${umbrella} reaches the internal header ${relative}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
    list(APPEND seen ${relative})
    list(APPEND headers ${header})
    get_filename_component(dir ${relative} DIRECTORY)
    list(APPEND dirs ${dir})

    file(STRINGS ${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${includes})
      if(line MATCHES "<boost/")
        set(uses_boost TRUE)
      elseif(line MATCHES "\"(veltrine/[^\"]+)\"")
        set(wanted ${CMAKE_MATCH_1})
        set(resolved "")
        foreach(root ${roots})
          if(EXISTS ${root}/${wanted})
            set(resolved ${root}/${wanted})
            break()
          endif()
        endforeach()
        if(NOT resolved)
          message(FATAL_ERROR "${header} includes ${wanted}, which no layer's include root holds")
        endif()
        list(APPEND queue ${resolved})
      endif()
    endforeach()
  endwhile()
  set(VELTRINE_PUBLIC_HEADERS ${headers} PARENT_SCOPE)
  set(VELTRINE_PUBLIC_HEADER_DIRS ${dirs} PARENT_SCOPE)
  set(VELTRINE_PUBLIC_USES_BOOST ${uses_boost} PARENT_SCOPE)
endfunction()

veltrine_collect_public_headers(veltrine/veltrine.h)
foreach(header dir IN ZIP_LISTS VELTRINE_PUBLIC_HEADERS VELTRINE_PUBLIC_HEADER_DIRS)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()

# What the installed headers ask of a host's build: C++20 (the library's
# standard), threads (std::mutex, std::atomic in the class interface), and
# Boost's headers only when one of them includes Boost.
target_compile_features(veltrine_shared INTERFACE cxx_std_20)
target_link_libraries(veltrine_shared INTERFACE Threads::Threads)
set(VELTRINE_CONFIG_DEPENDENCIES "find_dependency(Threads)")
if(VELTRINE_PUBLIC_USES_BOOST)
  target_link_libraries(veltrine_shared INTERFACE Boost::headers)
  string(APPEND VELTRINE_CONFIG_DEPENDENCIES "\nfind_dependency(Boost)")
endif()

set_target_properties(veltrine_shared PROPERTIES EXPORT_NAME veltrine)
install(TARGETS veltrine_shared EXPORT veltrineTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT veltrineTargets NAMESPACE veltrine:: DESTINATION ${VELTRINE_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/veltrineConfig.cmake.in
  ${CMAKE_BINARY_DIR}/veltrineConfig.cmake INSTALL_DESTINATION ${VELTRINE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/veltrineConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/veltrineConfig.cmake ${CMAKE_BINARY_DIR}/veltrineConfigVersion.cmake
  DESTINATION ${VELTRINE_INSTALL_CMAKEDIR})

# veltrine.pc finds its prefix from its own place, so an install moved or
# made with `cmake --install --prefix DIR` stays usable.
function(veltrine_pc_path out dir)
  if(IS_ABSOLUTE ${dir})
    set(${out} ${dir} PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
cmake_path(SET pc_dir NORMALIZE ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${pc_dir})
  set(VELTRINE_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  string(REGEX REPLACE "[^/]+" ".." to_prefix ${pc_dir})
  set(VELTRINE_PC_PREFIX "\${pcfiledir}/${to_prefix}")
endif()
veltrine_pc_path(VELTRINE_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
veltrine_pc_path(VELTRINE_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/veltrine.pc.in ${CMAKE_BINARY_DIR}/veltrine.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/veltrine.pc DESTINATION ${pc_dir})
