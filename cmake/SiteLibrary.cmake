# site_library(NAME DIR <folder> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#
# One library per folder. It exports a directory of its own that holds a single link, under the folder's
# path, to the folder itself: `#include "web/http/request.hpp"` then compiles only in a target that links
# web_http, so an include that skips a layer fails the build instead of hiding.
function(site_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIR" "SOURCES;DEPS;PRIVATE_DEPS")
  set(sources)
  foreach(source IN LISTS arg_SOURCES)
    list(APPEND sources ${PROJECT_SOURCE_DIR}/${arg_DIR}/${source})
  endforeach()
  add_library(${name} STATIC ${sources})
  site_export_path(${name} ${arg_DIR})
  target_link_libraries(${name} PUBLIC ${arg_DEPS} PRIVATE ${arg_PRIVATE_DEPS})
endfunction()

# Makes `path` (a file or folder of the source tree) reachable by its own name through an include
# directory that belongs to `target` alone.
function(site_export_path target path)
  set(dir ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${dir}/${path} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${dir}/${path} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${dir})  # a library of headers only
  else()
    target_include_directories(${target} PUBLIC ${dir})
  endif()
endfunction()
