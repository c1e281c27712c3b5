# Files compiled into the program as a quav::prompt::Files tree, the input of prompt::Must:
#
#   quav_embed_files(TARGET <target> NAMESPACE <c++ namespace> FUNCTION <name>
#                    HEADER <generated header's path under the build's gen/, without ".h">
#                    BASE <folder the tree's paths are relative to> FILES <files...>)
#
# writes <HEADER>.h, declaring `const quav::prompt::Files& <NAMESPACE>::<FUNCTION>();`, and its
# source at build time, again whenever one of the files changes, and adds them to the target
# (which links `prompt`). The tree's paths are the files' paths below BASE ("prompts/x.tmpl").
function(quav_embed_files)
  cmake_parse_arguments(E "" "TARGET;NAMESPACE;FUNCTION;HEADER;BASE" "FILES" ${ARGN})
  get_filename_component(base ${E_BASE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${CMAKE_BINARY_DIR}/gen/${E_HEADER})
  set(paths "")
  set(deps "")
  foreach(f ${E_FILES})
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${base} ${abs})
    string(APPEND paths "${rel}\n")
    list(APPEND deps ${abs})
  endforeach()
  # The list is rewritten only when it changes, so that it can be a dependency.
  file(CONFIGURE OUTPUT ${out}.files CONTENT "${paths}" @ONLY)
  set(script ${CMAKE_SOURCE_DIR}/server/pkg/prompt/embed_files.cmake)
  add_custom_command(
    OUTPUT ${out}.h ${out}.cc
    COMMAND ${CMAKE_COMMAND} -DLIST=${out}.files -DBASE=${base} -DOUT=${out}
            -DINCLUDE=${E_HEADER}.h -DNAMESPACE=${E_NAMESPACE} -DFUNCTION=${E_FUNCTION}
            -P ${script}
    DEPENDS ${script} ${out}.files ${deps}
    COMMENT "Embedding the files of ${E_HEADER}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${out}.h ${out}.cc)
endfunction()
