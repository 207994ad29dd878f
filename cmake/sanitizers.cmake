if(REMOTE_SANITIZE AND REMOTE_TSAN)
  message(FATAL_ERROR "REMOTE_SANITIZE and REMOTE_TSAN cannot be combined")
endif()
if(REMOTE_SANITIZE)
  # Without the dynamic type check (vptr): it tests memory through a pipe it
  # opens, so at the descriptor limit it takes a sound call for a wrong type.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
  # Default options linked into every target.
  add_library(asan_options OBJECT ${CMAKE_CURRENT_LIST_DIR}/asan_options.cpp)
  link_libraries(asan_options)
endif()
if(REMOTE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Default options and suppressions linked into every target.
  add_library(tsan_options OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_options.cpp)
  link_libraries(tsan_options)
endif()
if(REMOTE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "REMOTE_FUZZ needs clang")
endif()
if(REMOTE_FUZZ AND REMOTE_TSAN)
  message(FATAL_ERROR "REMOTE_FUZZ and REMOTE_TSAN cannot be combined")
endif()
if(REMOTE_FUZZ)
  # Every library carries the coverage counters libFuzzer steers by, and
  # ASan and UBSan so that a memory error ends the run; only the fuzz
  # targets link libFuzzer itself (tests/fuzz).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
