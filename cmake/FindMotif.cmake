# Finds Motif (libXm) with the X Toolkit it is built on (libXt), for the
# console. Defines MOTIF_FOUND, MOTIF_INCLUDE_DIR, MOTIF_LIBRARIES and the
# imported target Motif::Xm (Xm, Xt and Xlib, with the include folder).
find_package(X11 QUIET)
find_path(MOTIF_INCLUDE_DIR Xm/Xm.h)
find_library(MOTIF_XM_LIBRARY Xm)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Motif REQUIRED_VARS MOTIF_XM_LIBRARY MOTIF_INCLUDE_DIR X11_Xt_LIB X11_X11_LIB)
if(MOTIF_FOUND)
  set(MOTIF_LIBRARIES ${MOTIF_XM_LIBRARY} ${X11_Xt_LIB} ${X11_X11_LIB})
  if(NOT TARGET Motif::Xm)
    add_library(Motif::Xm INTERFACE IMPORTED)
    set_target_properties(Motif::Xm PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${MOTIF_INCLUDE_DIR};${X11_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES "${MOTIF_LIBRARIES}")
  endif()
endif()
mark_as_advanced(MOTIF_INCLUDE_DIR MOTIF_XM_LIBRARY)
