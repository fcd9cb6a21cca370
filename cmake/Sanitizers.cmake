# The sanitizer builds (make test-tsan, make test-asan): LOADPROBE_SANITIZE names the
# sanitizers ("thread", or "address,undefined"). Every program and library of the project
# is instrumented, GoogleTest too (built here from Debian's sources, which name its targets GTest::...), except what is
# loaded into the browser (loadprobe_unsanitized).
set(LOADPROBE_SANITIZE "" CACHE STRING "Sanitizers to build with: thread, or address,undefined")
# The end-to-end test programs a sanitizer build runs; the others are left out of it.
set(LOADPROBE_SANITIZED_E2E "" CACHE STRING "End-to-end test programs the sanitizer build runs")

if(NOT LOADPROBE_SANITIZE)
  function(loadprobe_unsanitized target)
  endfunction()
  return()
endif()

# Clang builds the instrumented code in half GCC's time; its runtimes are Debian's
# libclang-rt-14-dev.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The sanitizer builds take clang: configure with CC=clang CXX=clang++")
endif()
# Line tables are enough for the reports' stacks and much cheaper to build than -g.
string(TOUPPER ${CMAKE_BUILD_TYPE} build_type)
separate_arguments(LOADPROBE_UNSANITIZED_FLAGS UNIX_COMMAND "${CMAKE_CXX_FLAGS_${build_type}}")
set(CMAKE_C_FLAGS_${build_type} -DNDEBUG)
set(CMAKE_CXX_FLAGS_${build_type} -DNDEBUG)
set(LOADPROBE_SANITIZER_FLAGS -fsanitize=${LOADPROBE_SANITIZE} -fno-sanitize-recover=all
  -fno-omit-frame-pointer -O1 -gline-tables-only)
# The normal build (GCC) is the gate for warnings; clang's other ones are not this build's.
get_directory_property(project_options COMPILE_OPTIONS)
list(REMOVE_ITEM project_options -Werror)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${project_options}")
add_compile_options(${LOADPROBE_SANITIZER_FLAGS})
add_link_options(-fsanitize=${LOADPROBE_SANITIZE})

# GoogleTest runs inside every test program, so it is built with the same flags; its own
# warnings are not the project's to fail on.
get_directory_property(project_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${LOADPROBE_SANITIZER_FLAGS}")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${project_options}")

# Code that runs inside the browser's processes, which are not instrumented.
function(loadprobe_unsanitized target)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    list(REMOVE_ITEM options ${LOADPROBE_SANITIZER_FLAGS} -fsanitize=${LOADPROBE_SANITIZE})
    set_target_properties(${target} PROPERTIES ${property} "${options}")
  endforeach()
  # Built as the normal build builds it.
  target_compile_options(${target} PRIVATE ${LOADPROBE_UNSANITIZED_FLAGS})
endfunction()
