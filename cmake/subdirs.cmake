# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
file(GLOB _zyr_sub LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
list(SORT _zyr_sub)
foreach(_d ${_zyr_sub})
  if(IS_DIRECTORY "${_d}" AND EXISTS "${_d}/CMakeLists.txt")
    add_subdirectory("${_d}")
  endif()
endforeach()
