# Warnings, sanitizers and hardening as INTERFACE targets and directory flags: every library
# and test links them, so one switch changes the whole build.
add_library(trelvik_warnings INTERFACE)
target_compile_options(trelvik_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)

option(TRELVIK_WERROR "Treat compiler warnings as errors (scripts/test and fuzz/run turn it on)" OFF)
if(TRELVIK_WERROR)
  target_compile_options(trelvik_warnings INTERFACE -Werror)
endif()

add_library(trelvik_sanitizers INTERFACE)
if(TRELVIK_SANITIZE)
  target_compile_options(trelvik_sanitizers INTERFACE -fsanitize=${TRELVIK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all
    # libstdc++'s own checks: bounds of operator[], front() of an empty container and the like.
    -D_GLIBCXX_ASSERTIONS
    # Line tables are all a sanitizer report needs, and -O1 is what the sanitizers' own
    # documentation suggests: with -O2 and full debug info, GCC spends twice the time on
    # the instrumented code (the HTTPS server with UBSan most of all). The tests' own files
    # (targets with TRELVIK_TEST_CODE set) compile at -O0: optimising GoogleTest's macros and
    # the tables of cases under the sanitizers doubles their compile time and finds nothing,
    # while the libraries under test keep -O1.
    $<$<CONFIG:RelWithDebInfo,Debug>:-g1>
    $<$<CONFIG:RelWithDebInfo>:$<IF:$<BOOL:$<TARGET_PROPERTY:TRELVIK_TEST_CODE>>,-O0,-O1>>)
  target_link_options(trelvik_sanitizers INTERFACE -fsanitize=${TRELVIK_SANITIZE})
  if(TRELVIK_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's coroutines use atomic_thread_fence, which GCC warns TSan cannot see; the
    # synchronisation it misses is the scheduler's own mutex, which TSan does see.
    target_compile_options(trelvik_sanitizers INTERFACE -Wno-tsan)
  endif()
endif()

# Debian's hardening (dpkg-buildflags with hardening=+all) for every build that is not
# instrumented: the Release build, and so the Debian package made from it. The fuzz build
# (fuzz/CMakeLists.txt) and the sanitizer builds bring their own instrumentation instead.
option(TRELVIK_HARDENING "Build with Debian's hardening flags (PIE, RELRO, BIND_NOW, stack protector, FORTIFY_SOURCE)" ON)
if(TRELVIK_HARDENING AND NOT TRELVIK_SANITIZE AND NOT TRELVIK_FUZZ)
  add_compile_options(-fPIE -fstack-protector-strong -Wformat -Werror=format-security
    # FORTIFY_SOURCE works only with optimisation (and warns without it).
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-pie LINKER:-z,relro LINKER:-z,now)
endif()

# A library of this project: its own folder's sources, the shared warnings and sanitizers.
#
# Its headers are fenced: the library compiles against a folder of its own in the build tree
# (fence/<name>/) that holds a link to its own folder under src/ and to the folders of the
# libraries it depends on, directly or not, and nothing else; so an #include that points the
# wrong way fails to compile, as a call that points the wrong way fails to link. The libraries
# of this project are linked to each other for linking only ($<LINK_ONLY:>), so that no
# library inherits the whole tree's include path from another; the programs and tests built
# on them see the whole of src/.
function(trelvik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A library of headers only still configures.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${empty} "")
    set(ARG_SOURCES ${empty})
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})

  string(REGEX REPLACE "^trelvik_" "" folder ${name})
  set(folders ${folder})
  set(ours "")
  set(theirs "")
  foreach(dep ${ARG_DEPENDS})
    if(dep MATCHES "^trelvik_")
      get_property(below GLOBAL PROPERTY TRELVIK_FOLDERS_${dep})
      list(APPEND folders ${below})
      list(APPEND ours "$<LINK_ONLY:${dep}>")
      # What the libraries below use from outside (fmt, SQLite, Boost...) comes along whole:
      # their headers may be included through ours.
      get_property(outside GLOBAL PROPERTY TRELVIK_OUTSIDE_${dep})
      list(APPEND theirs ${outside})
    else()
      list(APPEND theirs ${dep})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(REMOVE_DUPLICATES theirs)
  set_property(GLOBAL PROPERTY TRELVIK_FOLDERS_${name} ${folders})
  set_property(GLOBAL PROPERTY TRELVIK_OUTSIDE_${name} ${theirs})
  set(fence ${CMAKE_BINARY_DIR}/fence/${name})
  file(REMOVE_RECURSE ${fence})
  file(MAKE_DIRECTORY ${fence})
  foreach(f ${folders})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${f} ${fence}/${f} SYMBOLIC)
  endforeach()

  target_include_directories(${name} PRIVATE ${fence} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ours} ${theirs} PRIVATE trelvik_warnings trelvik_sanitizers)
endfunction()
