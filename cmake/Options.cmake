# Warnings and sanitizers as INTERFACE targets: every library and test links them,
# so one switch changes the whole build.
add_library(trelvik_warnings INTERFACE)
target_compile_options(trelvik_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)

add_library(trelvik_sanitizers INTERFACE)
if(TRELVIK_SANITIZE)
  target_compile_options(trelvik_sanitizers INTERFACE -fsanitize=${TRELVIK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(trelvik_sanitizers INTERFACE -fsanitize=${TRELVIK_SANITIZE})
  if(TRELVIK_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's coroutines use atomic_thread_fence, which GCC warns TSan cannot see; the
    # synchronisation it misses is the scheduler's own mutex, which TSan does see.
    target_compile_options(trelvik_sanitizers INTERFACE -Wno-tsan)
  endif()
endif()

# A library of this project: its own folder's sources, the shared warnings and sanitizers.
function(trelvik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A library whose folder has no sources yet still configures.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${empty} "")
    set(ARG_SOURCES ${empty})
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE trelvik_warnings trelvik_sanitizers)
endfunction()
