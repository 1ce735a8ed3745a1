# Helpers shared by every folder of the tree.

# vorax_program(NAME SOURCES...): a program that links the shared library.
function(vorax_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kwapi)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# vorax_glob_sources(VAR DIR): every .cpp/.c below DIR.
function(vorax_glob_sources var dir)
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(SORT _src)
  set(${var} ${_src} PARENT_SCOPE)
endfunction()
