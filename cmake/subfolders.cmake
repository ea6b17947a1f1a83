# Adds every folder below the calling one that has a CMakeLists.txt (none adds its own subfolders),
# in sorted order, so a new module, test or benchmark folder needs no registration anywhere.
function(tamsvelo_add_subfolders)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS */CMakeLists.txt)
  list(FILTER lists EXCLUDE REGEX "node_modules")
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
