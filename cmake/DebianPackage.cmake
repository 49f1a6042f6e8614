# `cmake --build <tree> --target deb`: the Debian package of the built program in the build tree,
# tavo-corlen_<CORLEN_VERSION>_<architecture>.deb (scripts/make-deb).
set(CORLEN_PACKAGE_MAINTAINER "" CACHE STRING
    "The package's Maintainer, \"Name <address>\" (empty: a placeholder of scripts/make-deb)")
add_custom_target(deb
    COMMAND ${CMAKE_COMMAND} -E env CORLEN_PACKAGE_MAINTAINER=${CORLEN_PACKAGE_MAINTAINER}
            ${PROJECT_SOURCE_DIR}/scripts/make-deb $<TARGET_FILE:tavo-corlen>
            $<TARGET_FILE:corlen_desktop_window> ${PROJECT_BINARY_DIR}
    DEPENDS tavo-corlen corlen_desktop_window
    COMMENT "Making the Debian package"
    VERBATIM)
