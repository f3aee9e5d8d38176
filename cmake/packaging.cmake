# The car's Debian package (scripts/package.sh): trackpilot, the service that
# starts it at boot, its options file, its documentation and the folder for
# run data. Only the board build has trackpilot.
if(NOT TARGET trackpilot)
  return()
endif()

set(tp_pkg_dir ${PROJECT_SOURCE_DIR}/packaging)
set(tp_pkg_out ${PROJECT_BINARY_DIR}/packaging)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tp_pkg_dir}/changelog ${PROJECT_SOURCE_DIR}/README.md)

# The version is the newest entry of the package's changelog.
file(STRINGS ${tp_pkg_dir}/changelog tp_pkg_head LIMIT_COUNT 1)
if(NOT tp_pkg_head MATCHES "^trackpilot \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog: first line is not 'trackpilot (<version>) ...'")
endif()
set(tp_pkg_version ${CMAKE_MATCH_1})

file(MAKE_DIRECTORY ${tp_pkg_out})
execute_process(COMMAND gzip -9nc ${tp_pkg_dir}/changelog OUTPUT_FILE ${tp_pkg_out}/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)

# The documentation on the car: the README's sections on running trackpilot
# (its options) and on the car itself.
function(tp_readme_section text heading out)
  string(FIND "${text}" "\n${heading}\n" begin)
  if(begin EQUAL -1)
    message(FATAL_ERROR "README.md has no section '${heading}'")
  endif()
  math(EXPR begin "${begin} + 1")
  string(SUBSTRING "${text}" ${begin} -1 rest)
  string(REGEX MATCH "^#+ " level "${heading}")
  # The section ends at the next heading of its level or above.
  string(LENGTH "${level}" depth)
  math(EXPR depth "${depth} - 1")
  set(end -1)
  string(LENGTH "${heading}" skip)
  string(SUBSTRING "${rest}" ${skip} -1 body)
  foreach(d RANGE 1 ${depth})
    string(REPEAT "#" ${d} hashes)
    string(FIND "${body}" "\n${hashes} " at)
    if(NOT at EQUAL -1 AND (end EQUAL -1 OR at LESS end))
      set(end ${at})
    endif()
  endforeach()
  if(NOT end EQUAL -1)
    math(EXPR end "${end} + ${skip} + 1")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} section)
  set(${out} "${section}" PARENT_SCOPE)
endfunction()
file(READ ${PROJECT_SOURCE_DIR}/README.md tp_readme)
tp_readme_section("${tp_readme}" "## On the car" tp_on_car)
tp_readme_section("${tp_readme}" "### trackpilot's options" tp_options)
file(WRITE ${tp_pkg_out}/README.md "# trackpilot\n\n${tp_on_car}\n${tp_options}")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
# Destinations below the root: the package installs into /usr, /etc, /lib and /var.
install(TARGETS trackpilot RUNTIME DESTINATION usr/bin)
install(PROGRAMS ${tp_pkg_dir}/trackpilot-service ${tp_pkg_dir}/trackpilot-stop-car DESTINATION usr/lib/trackpilot)
install(FILES ${tp_pkg_dir}/trackpilot.service DESTINATION lib/systemd/system)
install(FILES ${tp_pkg_dir}/60-trackpilot-i2c.rules DESTINATION lib/udev/rules.d)
install(FILES ${tp_pkg_dir}/trackpilot.default DESTINATION etc/default RENAME trackpilot)
install(FILES ${tp_pkg_out}/README.md ${tp_pkg_dir}/copyright ${tp_pkg_out}/changelog.gz
        DESTINATION usr/share/doc/trackpilot)
install(FILES ${tp_pkg_dir}/lintian-overrides DESTINATION usr/share/lintian/overrides RENAME trackpilot)
install(DIRECTORY DESTINATION var/lib/trackpilot)

# Packaging builds trackpilot only, not every test of the board build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

file(WRITE ${tp_pkg_out}/conffiles "/etc/default/trackpilot\n")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_NAME trackpilot)
set(CPACK_PACKAGE_VERSION ${tp_pkg_version})
set(CPACK_PACKAGE_CONTACT "trackpilot maintainers <maintainers@users.noreply.c-seed-18e14456.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver of a small autonomous model car")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "trackpilot follows the lanes of a marked course from the camera picture,
watches six distance sensors and drives the car's controller over a serial
line. A systemd service starts it at boot, waiting for a hand in front of
the car, and keeps one folder per run in /var/lib/trackpilot/runs.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages come from dpkg-shlibdeps on the armhf binary; the
# maintainer scripts need adduser and deb-systemd-helper.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${tp_pkg_dir}/postinst ${tp_pkg_dir}/prerm ${tp_pkg_dir}/postrm
                                       ${tp_pkg_out}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
