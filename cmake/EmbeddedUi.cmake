# The user interface (ui/, Angular) built offline from the packages that scripts/deps.sh installed
# from the lockfile, compressed with Brotli and compiled in as the library corlen_desktop_ui.
# The build itself never reaches the network: node_modules must match package-lock.json.
# scripts/deps.sh puts a recent Node.js into .tools when the machine's is too old.
find_program(CORLEN_NODE node HINTS ${PROJECT_SOURCE_DIR}/.tools/bin REQUIRED)
execute_process(
    COMMAND ${CORLEN_NODE} -e "const [a, b] = process.versions.node.split('.').map(Number);
        process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)"
    RESULT_VARIABLE corlen_node_too_old)
if(corlen_node_too_old)
    set(corlen_old_node ${CORLEN_NODE})
    # Searched again next time, when scripts/deps.sh may have put a recent one into .tools.
    unset(CORLEN_NODE CACHE)
    message(FATAL_ERROR "${corlen_old_node} is older than Node.js 20.19, which the interface "
                        "needs: run scripts/deps.sh")
endif()
set(CORLEN_UI_DIR ${PROJECT_SOURCE_DIR}/ui CACHE INTERNAL "the interface sources")
set(CORLEN_UI_BUILD_DIR ${PROJECT_BINARY_DIR}/ui CACHE INTERNAL "the interface build")

file(SHA256 ${CORLEN_UI_DIR}/package-lock.json corlen_ui_lock_hash)
set(corlen_ui_stamp ${CORLEN_UI_DIR}/node_modules/.corlen-lock-sha256)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CORLEN_UI_DIR}/package-lock.json ${corlen_ui_stamp})
if(EXISTS ${corlen_ui_stamp})
    file(STRINGS ${corlen_ui_stamp} corlen_ui_installed LIMIT_COUNT 1)
endif()
if(NOT corlen_ui_installed STREQUAL corlen_ui_lock_hash)
    message(FATAL_ERROR "ui/node_modules does not match ui/package-lock.json: run scripts/deps.sh")
endif()

# The icon font is cut down to the icons the interface uses (ui/tools/icon_subset.py), with
# Debian's fontTools; /usr/bin first, as a python3 of the user's own may lack it.
find_program(CORLEN_PYTHON3 python3 HINTS /usr/bin REQUIRED)
execute_process(COMMAND ${CORLEN_PYTHON3} -c "import fontTools.subset, brotli"
                RESULT_VARIABLE corlen_no_fonttools OUTPUT_QUIET ERROR_QUIET)
if(corlen_no_fonttools)
    message(FATAL_ERROR "${CORLEN_PYTHON3} cannot import fontTools and brotli, which the interface "
                        "build needs: run scripts/deps.sh")
endif()

# The sources under ui/src reach ninja through the dependency file that the build writes
# (ui/tools/depfile.mjs), not through a glob: a glob's check would run on every build.
set(corlen_ui_inputs ${CORLEN_UI_DIR}/angular.json
    ${CORLEN_UI_DIR}/tsconfig.json ${CORLEN_UI_DIR}/tsconfig.app.json
    ${CORLEN_UI_DIR}/package.json ${CORLEN_UI_DIR}/package-lock.json
    ${CORLEN_UI_DIR}/tools/embed.mjs ${CORLEN_UI_DIR}/tools/depfile.mjs
    ${CORLEN_UI_DIR}/tools/icon_subset.py)

set(corlen_ui_cpp ${CORLEN_UI_BUILD_DIR}/embedded_ui.cpp)
add_custom_command(
    OUTPUT ${corlen_ui_cpp} ${CORLEN_UI_BUILD_DIR}/embedded-size.json
           ${CORLEN_UI_BUILD_DIR}/icons.json
    COMMAND ${CORLEN_NODE} tools/depfile.mjs ${CORLEN_UI_BUILD_DIR}/embedded_ui.d ${corlen_ui_cpp}
            src
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CORLEN_UI_BUILD_DIR}/dist
    COMMAND ${CMAKE_COMMAND} -E env NG_CLI_ANALYTICS=false NG_FORCE_TTY=false
            ${CORLEN_NODE} node_modules/@angular/cli/bin/ng.js build
            --output-path=${CORLEN_UI_BUILD_DIR}/dist
    COMMAND ${CORLEN_PYTHON3} tools/icon_subset.py src ${CORLEN_UI_BUILD_DIR}/dist/browser
            ${CORLEN_UI_BUILD_DIR}/icons.json
    COMMAND ${CORLEN_NODE} tools/embed.mjs ${CORLEN_UI_BUILD_DIR}/dist/browser ${corlen_ui_cpp}
            ${CORLEN_UI_BUILD_DIR}/embedded-size.json
    DEPENDS ${corlen_ui_inputs}
    DEPFILE ${CORLEN_UI_BUILD_DIR}/embedded_ui.d
    WORKING_DIRECTORY ${CORLEN_UI_DIR}
    COMMENT "Building the user interface (Angular) and embedding it compressed"
    VERBATIM)

add_library(corlen_desktop_ui STATIC ${corlen_ui_cpp})
target_include_directories(corlen_desktop_ui PRIVATE ${PROJECT_SOURCE_DIR}/src)
