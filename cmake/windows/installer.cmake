# The Windows release package (cmake/windows/tamsvelo.wxs, built with Debian's wixl).
#   tamsvelo_add_installer(<target> PROGRAM <executable target> VERSION <major.minor.patch> OUTPUT <file.msi>)
# adds <target>, which packages the program's executable. Signing is a release's own step
# (scripts/windows/release); the tests sign their packages with their own key.
find_program(WIXL_EXECUTABLE wixl)
function(tamsvelo_add_installer target)
  cmake_parse_arguments(I "" "PROGRAM;VERSION;OUTPUT" "" ${ARGN})
  if(NOT WIXL_EXECUTABLE)
    message(STATUS "wixl not found: ${target} (the Windows installer) is not built")
    return()
  endif()
  set(wxs ${PROJECT_SOURCE_DIR}/cmake/windows/tamsvelo.wxs)
  add_custom_command(
    OUTPUT ${I_OUTPUT}
    COMMAND ${WIXL_EXECUTABLE} --arch x64 -D Version=${I_VERSION} -D Program=$<TARGET_FILE:${I_PROGRAM}>
            -o ${I_OUTPUT} ${wxs}
    DEPENDS ${wxs} ${I_PROGRAM}
    COMMENT "Windows installer ${I_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${I_OUTPUT})
endfunction()
