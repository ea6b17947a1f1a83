# Adds every folder below the calling one that has a CMakeLists.txt (none adds its own subfolders),
# in sorted order, so a new module, test or benchmark folder needs no registration anywhere.
# Folders the platform does not build (TAMSVELO_SKIPPED_FOLDERS, cmake/platform.cmake) and
# everything below them are left out.
function(tamsvelo_add_subfolders)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS */CMakeLists.txt)
  list(FILTER lists EXCLUDE REGEX "node_modules")
  list(SORT lists)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(list_file ${lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    set(skipped FALSE)
    foreach(skip ${TAMSVELO_SKIPPED_FOLDERS})
      if("${here}/${dir}/" MATCHES "^${skip}/")
        set(skipped TRUE)
      endif()
    endforeach()
    if(NOT skipped)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
