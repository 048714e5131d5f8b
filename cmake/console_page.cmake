# boat-console's page root in the build tree, ${CMAKE_BINARY_DIR}/console: the
# page's own files from tools/console and Leaflet's dist as npm installs it
# there (tools/console/package-lock.json pins it). The programs run from the
# build tree serve this folder, and the package installs it as it is, so the
# page is never served from the source tree nor from any other site.
set(BOAT_CONSOLE_PAGE_DIR ${CMAKE_BINARY_DIR}/console)
set(page_source ${PROJECT_SOURCE_DIR}/tools/console)
# npm is needed once, when tools/console/node_modules lacks what the lock pins;
# the rule says so if it is missing then.
find_program(BOAT_NPM npm)
if(NOT BOAT_NPM)
  set(BOAT_NPM "")
endif()

set(npm_stamp ${CMAKE_CURRENT_BINARY_DIR}/console-npm.stamp)
add_custom_command(
  OUTPUT ${npm_stamp}
  COMMAND ${CMAKE_COMMAND} -DDIR=${page_source} -DNPM=${BOAT_NPM} -DSTAMP=${npm_stamp}
          -P ${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake
  DEPENDS ${page_source}/package.json ${page_source}/package-lock.json
          ${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake
  COMMENT "Leaflet for boat-console's page"
  VERBATIM)

set(leaflet_dist ${page_source}/node_modules/leaflet/dist)
set(leaflet_images layers.png layers-2x.png marker-icon.png marker-icon-2x.png marker-shadow.png)
file(GLOB page_files CONFIGURE_DEPENDS ${page_source}/*.html ${page_source}/*.js
     ${page_source}/*.css ${page_source}/*.svg)
set(page_outputs "")
set(copy_commands "")
foreach(file ${page_files})
  get_filename_component(name ${file} NAME)
  list(APPEND page_outputs ${BOAT_CONSOLE_PAGE_DIR}/${name})
  list(APPEND copy_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${file}
       ${BOAT_CONSOLE_PAGE_DIR}/${name})
endforeach()
foreach(name leaflet.js leaflet.css)
  list(APPEND page_outputs ${BOAT_CONSOLE_PAGE_DIR}/${name})
  list(APPEND copy_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${leaflet_dist}/${name}
       ${BOAT_CONSOLE_PAGE_DIR}/${name})
endforeach()
foreach(name ${leaflet_images})
  list(APPEND page_outputs ${BOAT_CONSOLE_PAGE_DIR}/images/${name})
  list(APPEND copy_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different
       ${leaflet_dist}/images/${name} ${BOAT_CONSOLE_PAGE_DIR}/images/${name})
endforeach()
add_custom_command(
  OUTPUT ${page_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BOAT_CONSOLE_PAGE_DIR}/images
  ${copy_commands}
  # copy_if_different leaves an unchanged file's time alone: the outputs are
  # touched so that the rule does not run again at every build.
  COMMAND ${CMAKE_COMMAND} -E touch ${page_outputs}
  DEPENDS ${page_files} ${npm_stamp}
  COMMENT "boat-console's page root"
  VERBATIM)
add_custom_target(console_page ALL DEPENDS ${page_outputs})
