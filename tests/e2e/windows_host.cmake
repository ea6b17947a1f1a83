# The Windows program under Wine as a host, viewed by headless Chromium through the loopback test
# service's relay (included by the Windows configuration's test list). The test service and the X
# pointer probe are Linux programs: they come from the Linux build of this tree, and the test
# reports itself skipped when that build is not there.
set(TAMSVELO_LINUX_BUILD_DIR ${PROJECT_SOURCE_DIR}/build CACHE PATH
  "The Linux build whose test service and X pointer probe the Windows end to end uses")
find_program(NODE_EXECUTABLE node)
if(NOT NODE_EXECUTABLE)
  message(STATUS "node not found: the Windows host's end to end is not registered")
  return()
endif()
# The program as the test runs it: the host's own objects with the loopback settings
# (cmake/settings.cmake), so that it looks up no STUN server.
tamsvelo_loopback_settings(tamsvelo_loopback_settings)
add_executable(tamsvelo_loopback)
# Named as the program (the test finds its processes by name), in a folder of its own.
set_target_properties(tamsvelo_loopback PROPERTIES WIN32_EXECUTABLE ON OUTPUT_NAME tamsvelo
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/loopback)
target_link_libraries(tamsvelo_loopback PRIVATE tamsvelo_loopback_settings tamsvelo_host)
# Trusts the test service's certificate in the session's Windows prefix, as a user trusts a root.
add_executable(windows_trust_root ${CMAKE_CURRENT_LIST_DIR}/windows_trust_root.cpp)
target_compile_options(windows_trust_root PRIVATE ${TAMSVELO_WARNINGS})
target_link_options(windows_trust_root PRIVATE -municode)
target_link_libraries(windows_trust_root PRIVATE crypt32)
add_test(NAME windows.host_e2e
         COMMAND ${NODE_EXECUTABLE} --test-reporter=spec windows_host.test.mjs
         WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
# A Wine session of its own (prefix, wineserver, X server): the pointer it moves and the screen it
# paints are nobody else's, and it ends the session itself.
set_tests_properties(windows.host_e2e PROPERTIES
  ENVIRONMENT "TAMSVELO_BIN=$<TARGET_FILE:tamsvelo_loopback>;TAMSVELO_TRUST_ROOT=$<TARGET_FILE:windows_trust_root>;TAMSVELO_WINE_RUN=${PROJECT_SOURCE_DIR}/scripts/windows/wine-run;TAMSVELO_WINE_SESSION=${CMAKE_BINARY_DIR}/wine-host-e2e;TAMSVELO_TEST_SERVICE=${TAMSVELO_LINUX_BUILD_DIR}/tests/service/tamsvelo_test_service;TAMSVELO_POINTER_PROBE=${TAMSVELO_LINUX_BUILD_DIR}/tests/stream/input/x11_pointer_probe"
  SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS "windows;e2e;relay")
