# vandrel_embed_files(TARGET name NAMESPACE ns FILES a.html b.js ...)
# Generates a source with each file's bytes as a std::string_view constant named after the file
# (start-page.html -> start_page_html), so the binary carries its web assets and images.
function(vandrel_embed_files)
  cmake_parse_arguments(E "" "TARGET;NAMESPACE;HEADER" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(header ${out_dir}/${E_HEADER})
  set(source ${out_dir}/${E_TARGET}.cc)
  set(abs_files)
  foreach(f ${E_FILES})
    if(IS_ABSOLUTE ${f})
      list(APPEND abs_files ${f})
    else()
      list(APPEND abs_files ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DOUT_HEADER=${header} -DOUT_SOURCE=${source}
      -DNAMESPACE=${E_NAMESPACE} -DHEADER_NAME=${E_HEADER} "-DFILES=${abs_files}"
      -P ${PROJECT_SOURCE_DIR}/cmake/embed_script.cmake
    DEPENDS ${abs_files} ${PROJECT_SOURCE_DIR}/cmake/embed_script.cmake
    VERBATIM)
  add_library(${E_TARGET} STATIC ${source})
  target_include_directories(${E_TARGET} PUBLIC ${out_dir})
endfunction()
