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


# The application icon (icon/app.ico) as a constant block of the pages' native side: the main
# window's icon comes from it. It is not an entry of the asset table, which holds the front end.
set(MGX_APP_ICON ${CMAKE_CURRENT_SOURCE_DIR}/../icon/app.ico)
set(MGX_APP_ICON_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/app_icon_bytes.cpp)
add_custom_command(OUTPUT ${MGX_APP_ICON_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${MGX_APP_ICON} -DOUTPUT=${MGX_APP_ICON_SOURCE}
    -DHEADER=pages/app_icon.hpp -DNAME=pages::app_icon -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_bytes.cmake
  DEPENDS ${MGX_APP_ICON} ${CMAKE_CURRENT_SOURCE_DIR}/embed_bytes.cmake
  COMMENT "Embedding the application icon"
  VERBATIM)
target_sources(marrowgate PRIVATE ${MGX_APP_ICON_SOURCE})
