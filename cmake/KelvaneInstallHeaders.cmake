# Installs the internal headers that include/kelvane/kelvane.h reaches,
# keeping their paths under src/. Run by `cmake --install` with
# KELVANE_CXX, KELVANE_SOURCE_DIR and KELVANE_INTERNAL_INCLUDEDIR set.
execute_process(
  COMMAND ${KELVANE_CXX} -std=c++20 -x c++ -MM -MG
          -I ${KELVANE_SOURCE_DIR}/src -I ${KELVANE_SOURCE_DIR}/include
          ${KELVANE_SOURCE_DIR}/include/kelvane/kelvane.h
  OUTPUT_VARIABLE dependencies
  RESULT_VARIABLE status
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Listing the headers of kelvane/kelvane.h failed: ${errors}")
endif()
string(REPLACE "\\\n" " " dependencies "${dependencies}")
string(REGEX REPLACE "[ \t\r\n]+" ";" dependencies "${dependencies}")
set(prefix "${KELVANE_SOURCE_DIR}/src/")
string(LENGTH "${prefix}" prefix_length)
set(count 0)
foreach(header IN LISTS dependencies)
  string(FIND "${header}" "${prefix}" at)
  if(NOT at EQUAL 0)
    continue()
  endif()
  string(SUBSTRING "${header}" ${prefix_length} -1 relative)
  get_filename_component(folder "${relative}" DIRECTORY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${KELVANE_INTERNAL_INCLUDEDIR}/${folder}" TYPE FILE FILES "${header}")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "No internal header found for kelvane/kelvane.h")
endif()
