# xpl_install_configured(<template> <destination>): installs <template>
# configured with the directories of the install-time prefix (see
# install-configured.cmake for the variables a template may use).
# Configure-time @VAR@ are substituted first, so a template may use both.
function(xpl_install_configured template destination)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(pre "${CMAKE_CURRENT_BINARY_DIR}/install-templates/${name}")
  set(staged "${CMAKE_CURRENT_BINARY_DIR}/install-staged/${name}")
  # Leaves the install-time @XPL_*@ words in place for the second pass.
  foreach(var XPL_PREFIX XPL_FULL_BINDIR XPL_FULL_SBINDIR XPL_FULL_LIBDIR XPL_FULL_INCLUDEDIR)
    set(${var} "@${var}@")
  endforeach()
  configure_file("${template}" "${pre}" @ONLY)
  install(CODE "
    set(XPL_TEMPLATE \"${pre}\")
    set(XPL_STAGING \"${staged}\")
    set(XPL_DESTINATION \"${destination}\")
    set(XPL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(XPL_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
    set(XPL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(XPL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/packaging/cmake/install-configured.cmake\")
  ")
endfunction()
