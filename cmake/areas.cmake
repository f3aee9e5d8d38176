# tp_add_areas(): every folder beside the calling CMakeLists.txt that has a
# CMakeLists.txt of its own is one area, added as a subdirectory. A new area
# is a new folder; nothing else to edit.
function(tp_add_areas)
  file(GLOB areas LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(area IN LISTS areas)
    if(IS_DIRECTORY ${area} AND EXISTS ${area}/CMakeLists.txt)
      add_subdirectory(${area})
    endif()
  endforeach()
endfunction()
