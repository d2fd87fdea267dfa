# Run by `cmake --install`: configures one template with the directories of
# the prefix given at install time (`--prefix X`, or CMAKE_INSTALL_PREFIX of
# the build when none is given) and installs the result.  Units and xpl.pc
# generated when cmake configured would name the configure-time prefix.
#
# Inputs (set by the install(CODE) that includes this file):
#   XPL_TEMPLATE     the template, with @XPL_PREFIX@, @XPL_FULL_BINDIR@,
#                    @XPL_FULL_SBINDIR@, @XPL_FULL_LIBDIR@, @XPL_FULL_INCLUDEDIR@
#                    and any configure-time @VAR@ already substituted
#   XPL_STAGING      a file in the build tree to write the result to
#   XPL_DESTINATION  the directory to install into, relative to the prefix
#                    or absolute
#   XPL_BINDIR, XPL_SBINDIR, XPL_LIBDIR, XPL_INCLUDEDIR
#                    the GNUInstallDirs values, relative or absolute

function(xpl_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  else()
    set(full "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  # `--prefix /usr/` must not give "/usr//bin".
  string(REGEX REPLACE "/+" "/" full "${full}")
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

string(REGEX REPLACE "(.)/+$" "\\1" XPL_PREFIX "${CMAKE_INSTALL_PREFIX}")
xpl_full_dir(XPL_FULL_BINDIR "${XPL_BINDIR}")
xpl_full_dir(XPL_FULL_SBINDIR "${XPL_SBINDIR}")
xpl_full_dir(XPL_FULL_LIBDIR "${XPL_LIBDIR}")
xpl_full_dir(XPL_FULL_INCLUDEDIR "${XPL_INCLUDEDIR}")
xpl_full_dir(destination "${XPL_DESTINATION}")

configure_file("${XPL_TEMPLATE}" "${XPL_STAGING}" @ONLY)
file(INSTALL "${XPL_STAGING}" DESTINATION "${destination}")
