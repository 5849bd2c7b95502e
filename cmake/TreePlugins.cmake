# The tree's plug-ins: plughost_add_plugin with the tree's frame and platform
# headers, built into the plug-in folder and installed with the host.
set(PLUGHOST_FRAME_ROOT ${PLUGHOST_PLUGIN_INCLUDE_ROOT})  # holds only a link to frame/
set(PLUGHOST_PLATFORM_INCLUDE ${PROJECT_SOURCE_DIR}/platform/include)
include(${CMAKE_CURRENT_LIST_DIR}/Plugins.cmake)

# add_plugin(key sources...): one of our deliverables.
function(add_plugin key)
  plughost_add_plugin(NAME ${key} OUTPUT_DIRECTORY ${PLUGIN_OUTPUT_DIR} SOURCES ${ARGN})
  add_dependencies(plugins ${key}_plugin)
  install(FILES $<TARGET_FILE:${key}_plugin> DESTINATION lib/plughost/plugins)
endfunction()
