# The Windows release package (cmake/windows/tamsvelo.wxs, built with Debian's wixl).
#   tamsvelo_add_installer(<target> PROGRAM <executable target> VERSION <major.minor.patch> OUTPUT <file.msi>)
# adds <target>, which packages the program's executable without its debugging information (the
# packaged file is kept as <target>/tamsvelo.exe in the current build folder). Signing is a
# release's own step (scripts/windows/release); the tests sign their packages with their own key.
find_program(WIXL_EXECUTABLE wixl)
function(tamsvelo_add_installer target)
  cmake_parse_arguments(I "" "PROGRAM;VERSION;OUTPUT" "" ${ARGN})
  if(NOT WIXL_EXECUTABLE)
    message(STATUS "wixl not found: ${target} (the Windows installer) is not built")
    return()
  endif()
  set(wxs ${PROJECT_SOURCE_DIR}/cmake/windows/tamsvelo.wxs)
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${target})
  add_custom_command(
    OUTPUT ${I_OUTPUT} ${stage}/tamsvelo.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_STRIP} -o ${stage}/tamsvelo.exe $<TARGET_FILE:${I_PROGRAM}>
    # wixl takes a file's source only relative to its working folder.
    COMMAND ${WIXL_EXECUTABLE} --arch x64 -D Version=${I_VERSION} -D Program=tamsvelo.exe -o ${I_OUTPUT} ${wxs}
    WORKING_DIRECTORY ${stage}
    DEPENDS ${wxs} ${I_PROGRAM}
    COMMENT "Windows installer ${I_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${I_OUTPUT})
endfunction()
