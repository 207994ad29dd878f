# Each source folder is one static, position-independent library named after
# it; its sources are every .cpp below the folder except a deliverable's
# exported entry units under entry/.
function(remote_component name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "/entry/")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE remote_warnings)
endfunction()

# A deliverable shared library exporting only what its version script lists.
function(remote_plugin name)
  cmake_parse_arguments(ARG "" "EXPORTS" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "lib" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} remote_warnings)
  # The base runtime's threads live until the process ends, so the library
  # must stay mapped even when the host closes it.
  target_link_options(${name} PRIVATE -Wl,--version-script=${ARG_EXPORTS} -Wl,-z,nodelete)
  if(NOT REMOTE_SANITIZE AND NOT REMOTE_TSAN AND NOT REMOTE_FUZZ)
    # Sanitizer runtimes leave their symbols to the executable.
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${ARG_EXPORTS})
endfunction()

# Gives a manifest source the build identification: repository, commit,
# branch, build configuration and platform.
function(remote_build_text source)
  execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE remote_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND git rev-parse --abbrev-ref HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE remote_branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT remote_commit)
    set(remote_commit unknown)
  endif()
  if(NOT remote_branch)
    set(remote_branch unknown)
  endif()
  set_source_files_properties(${source} PROPERTIES COMPILE_DEFINITIONS
    "REMOTE_BUILD_TEXT=\"remote_support ${remote_commit} ${remote_branch} ${CMAKE_BUILD_TYPE} linux-${CMAKE_SYSTEM_PROCESSOR}\"")
endfunction()
