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

include(${PROJECT_SOURCE_DIR}/tests/road/outdated_build.cmake)
set(outdated_dir ${CMAKE_BINARY_DIR}/outdated)
tamsvelo_outdated_build_settings(${outdated_dir})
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
