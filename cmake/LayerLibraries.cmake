# loadprobe_layer_library(<name> DEPENDS <libraries...> SOURCES <files...>)
# A library of the engine's layer chain, linking only what lies below it. A program made of
# nothing but the whole library and those is linked in every build: a call from the layer
# to one above it (or to anything it does not declare) is an undefined symbol there.
function(loadprobe_layer_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;SOURCES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  add_executable(${name}_alone ${CMAKE_SOURCE_DIR}/cmake/layer_alone.cpp)
  target_link_libraries(${name}_alone PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
endfunction()
