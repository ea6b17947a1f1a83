# The Windows layer's tests for the Windows configuration (included by tests/windows/CMakeLists.txt,
# whose tamsvelo_add_test runs each program under Wine): its plain rules, its system facilities in
# the session's private prefix, and the desktop Wine draws on the session's X server (monitor list,
# capture, the hardware pipeline's set-up failure, input, the keyboard-hook process).
tamsvelo_add_test(win_platform_rules_tests SOURCES platform/windows/rules_test.cpp)
tamsvelo_add_test(win_platform_system_tests SOURCES platform/windows/win_system_test.cpp)
tamsvelo_add_test(win_platform_desktop_tests SCREEN SOURCES platform/windows/win_desktop_test.cpp
  LIBS PkgConfig::OPENH264)
tamsvelo_add_test(win_platform_hook_tests SCREEN SOURCES platform/windows/win_hook_test.cpp)
# The program's --kbd-hook mode on its own, built beside the hook tests, which start it from there.
add_executable(win_hook_helper ${CMAKE_CURRENT_LIST_DIR}/win_hook_helper.cpp)
target_link_libraries(win_hook_helper PRIVATE tamsvelo_core)
target_compile_options(win_hook_helper PRIVATE ${TAMSVELO_WARNINGS})
add_dependencies(win_platform_hook_tests win_hook_helper)
