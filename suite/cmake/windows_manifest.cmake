# hook_chain_embed_manifest(<target>)
#
# On Windows, embeds windows_app.manifest in the executable <target> as its application manifest
# (resource 1 of type RT_MANIFEST): the program may use paths beyond 260 characters where the
# system allows them, and its code page is UTF-8. Elsewhere it does nothing. MSVC embeds the
# manifest given as a source; MinGW-w64 links a resource object that windres makes from it.
include_guard(GLOBAL)

function(hook_chain_embed_manifest target)
  if(NOT WIN32)
    return()
  endif()
  set(manifest ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows_app.manifest)
  if(MSVC)
    target_sources(${target} PRIVATE ${manifest})
    return()
  endif()
  if(CMAKE_RC_COMPILER)
    set(windres ${CMAKE_RC_COMPILER})
  else()
    find_program(HOOK_CHAIN_WINDRES NAMES windres REQUIRED)
    set(windres ${HOOK_CHAIN_WINDRES})
  endif()
  # 24 is RT_MANIFEST; 1 is the manifest the loader reads when it starts an executable.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.rc)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.obj)
  file(CONFIGURE OUTPUT ${script} CONTENT "1 24 \"${manifest}\"\n")
  add_custom_command(OUTPUT ${object}
    COMMAND ${windres} --input ${script} --output ${object} --output-format=coff
    DEPENDS ${script} ${manifest}
    COMMENT "Making the application manifest of ${target}"
    VERBATIM)
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${object})
endfunction()
