# The Windows program updated through its installer under Wine (included by the Windows
# configuration's test list, after windows_host.cmake, whose loopback build is the release here).
# An outdated build (one release behind, reading its manifest from the loopback test service over
# HTTPS, trusting a release key made in this build tree) is installed from its own package; the
# release package is the loopback build's. Like the host's end to end it uses the Linux build's
# test service and reports itself skipped without it.
if(NOT NODE_EXECUTABLE OR NOT WIXL_EXECUTABLE OR NOT TARGET tamsvelo_loopback)
  message(STATUS "node or wixl not found: the Windows update's end to end is not registered")
  return()
endif()
find_program(MINISIGN_EXECUTABLE minisign REQUIRED)

if(PROJECT_VERSION_PATCH GREATER 0)
  math(EXPR lower "${PROJECT_VERSION_PATCH} - 1")
  set(outdated_version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${lower}")
elseif(PROJECT_VERSION_MINOR GREATER 0)
  math(EXPR lower "${PROJECT_VERSION_MINOR} - 1")
  set(outdated_version "${PROJECT_VERSION_MAJOR}.${lower}.0")
else()
  math(EXPR lower "${PROJECT_VERSION_MAJOR} - 1")
  set(outdated_version "${lower}.0.0")
endif()
# The HTTPS port the outdated build looks at: fixed per build tree, as the Linux road's.
string(SHA256 tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${tree_hash}" 0 4 tree_hash)
math(EXPR default_update_port "0x${tree_hash} % 10000 + 20000")
set(TAMSVELO_TEST_UPDATE_PORT ${default_update_port} CACHE STRING
    "Loopback HTTPS port of the test service for the outdated Windows build's updates")

set(outdated_dir ${CMAKE_BINARY_DIR}/outdated)
add_custom_command(
  OUTPUT ${outdated_dir}/build_settings.cpp ${outdated_dir}/key.pub ${outdated_dir}/key.sec
  COMMAND ${CMAKE_COMMAND} -DKEY_DIR=${outdated_dir} -DMINISIGN=${MINISIGN_EXECUTABLE}
          -DTEMPLATE=${PROJECT_SOURCE_DIR}/cmake/build_settings.cpp.in -DOUTPUT=${outdated_dir}/build_settings.cpp
          -DTAMSVELO_APP_ID=${TAMSVELO_APP_ID}
          -DTAMSVELO_DEFAULT_SERVER=https://127.0.0.1:${TAMSVELO_TEST_UPDATE_PORT}
          -DTAMSVELO_VERSION=${outdated_version}
          -DTAMSVELO_STUN_1= -DTAMSVELO_STUN_2= -DTAMSVELO_STUN_3=
          -P ${PROJECT_SOURCE_DIR}/tests/road/outdated_settings.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/build_settings.cpp.in ${PROJECT_SOURCE_DIR}/tests/road/outdated_settings.cmake
  COMMENT "Settings and release key of the outdated Windows build"
  VERBATIM)
add_library(tamsvelo_outdated_settings OBJECT ${outdated_dir}/build_settings.cpp)
target_include_directories(tamsvelo_outdated_settings PRIVATE ${CMAKE_BINARY_DIR}/generated)
add_executable(tamsvelo_outdated)
set_target_properties(tamsvelo_outdated PROPERTIES WIN32_EXECUTABLE ON OUTPUT_NAME tamsvelo
                      RUNTIME_OUTPUT_DIRECTORY ${outdated_dir})
target_link_libraries(tamsvelo_outdated PRIVATE tamsvelo_outdated_settings tamsvelo_host)

set(outdated_msi ${outdated_dir}/tamsvelo-${outdated_version}.msi)
set(release_msi ${CMAKE_BINARY_DIR}/loopback/tamsvelo-${PROJECT_VERSION}.msi)
tamsvelo_add_installer(tamsvelo_outdated_installer PROGRAM tamsvelo_outdated VERSION ${outdated_version}
                       OUTPUT ${outdated_msi})
tamsvelo_add_installer(tamsvelo_loopback_installer PROGRAM tamsvelo_loopback VERSION ${PROJECT_VERSION}
                       OUTPUT ${release_msi})

add_test(NAME windows.update_e2e
         COMMAND ${NODE_EXECUTABLE} --test-reporter=spec windows_update.test.mjs
         WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(windows.update_e2e PROPERTIES
  ENVIRONMENT "TAMSVELO_BIN=$<TARGET_FILE:tamsvelo_loopback>;TAMSVELO_OUTDATED_MSI=${outdated_msi};TAMSVELO_RELEASE_MSI=${release_msi};TAMSVELO_RELEASE_BIN=${CMAKE_CURRENT_BINARY_DIR}/tamsvelo_loopback_installer/tamsvelo.exe;TAMSVELO_OUTDATED_VERSION=${outdated_version};TAMSVELO_VERSION=${PROJECT_VERSION};TAMSVELO_UPDATE_PORT=${TAMSVELO_TEST_UPDATE_PORT};TAMSVELO_UPDATE_KEY=${outdated_dir}/key.sec;TAMSVELO_TRUST_ROOT=$<TARGET_FILE:windows_trust_root>;TAMSVELO_WINE_RUN=${PROJECT_SOURCE_DIR}/scripts/windows/wine-run;TAMSVELO_WINE_SESSION=${CMAKE_BINARY_DIR}/wine-update-e2e;TAMSVELO_TEST_SERVICE=${TAMSVELO_LINUX_BUILD_DIR}/tests/service/tamsvelo_test_service"
  SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS "windows;e2e")
