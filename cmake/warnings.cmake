# One warning set for every target of the project.
add_library(remote_warnings INTERFACE)
target_compile_options(remote_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(REMOTE_WERROR)
  target_compile_options(remote_warnings INTERFACE -Werror)
endif()
