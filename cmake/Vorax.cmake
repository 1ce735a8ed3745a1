# Helpers shared by every folder of the tree.

# vorax_program(NAME SOURCES...): a program that links the shared library.
function(vorax_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kwapi)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# Relative relocations packed into a bitmap (RELR): a command's loader
# reads a few kilobytes of them rather than some 700 KB of RELA entries
# before main. The program stays position independent. Used where the
# linker and the C library know the form.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VORAX_HAVE_PACKED_RELOCS)

# vorax_command(NAME SOURCES...): a command program. It carries the library
# inside it (kwapi_static) and the C++ runtime too: a command runs for a few
# milliseconds, and the dynamic loader's work was a third of that. The
# command links commands_common (or its *_core), which brings the library in
# the form this program asks for. The sanitized builds keep the shared library:
# their runtimes intercept the XDR routines and call the real ones through
# the dynamic linker, which finds none inside a program.
function(vorax_command name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  if(NOT VORAX_SANITIZE)
    set_target_properties(${name} PROPERTIES VORAX_STATIC_KWAPI ON)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(VORAX_HAVE_PACKED_RELOCS)
    target_link_options(${name} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()

# vorax_glob_sources(VAR DIR): every .cpp/.c below DIR.
function(vorax_glob_sources var dir)
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(SORT _src)
  set(${var} ${_src} PARENT_SCOPE)
endfunction()
