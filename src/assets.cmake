# The embedded front end: every file below the given folders becomes an entry of a constant
# asset table (Brotli-compressed, pages re-written, script hashes recorded), generated at build
# time by tools/embed_assets.
#   mgx_embed_assets(<target> <NS::NAME> <output.cpp> <folder>...)
# adds the generated table to <target>. The program's own table is pages::embedded_assets, built
# from ../ui; tests and benchmarks may build further tables from their own folders.
function(mgx_embed_assets target name output)
  set(files "")
  foreach(dir ${ARGN})
    file(GLOB_RECURSE dir_files CONFIGURE_DEPENDS ${dir}/*)
    list(APPEND files ${dir_files})
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND embed_assets --out ${output} --name ${name} ${ARGN}
    DEPENDS embed_assets ${files}
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

mgx_embed_assets(marrowgate pages::embedded_assets
  ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/../ui)

# The chat service's content server, admitted for pictures (user avatars) by the pages' policy.
set(MGX_CHAT_CDN_ORIGIN "https://cdn.discordapp.com" CACHE STRING
  "Origin of the chat service's content server (avatar pictures)")
if(NOT MGX_CHAT_CDN_ORIGIN MATCHES "^https?://[^/?#; ]+$")
  message(FATAL_ERROR "MGX_CHAT_CDN_ORIGIN must be an origin (scheme and host, no path)")
endif()
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/pages/context.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "MGX_CHAT_CDN_ORIGIN=\"${MGX_CHAT_CDN_ORIGIN}\"")
