# The tree's plug-ins: plughost_add_plugin with the tree's frame and platform
# headers, built into the plug-in folder and installed with the host.
set(PLUGHOST_FRAME_ROOT ${PLUGHOST_PLUGIN_INCLUDE_ROOT})  # holds only a link to frame/
set(PLUGHOST_PLATFORM_INCLUDE ${PROJECT_SOURCE_DIR}/platform/include)
include(${CMAKE_CURRENT_LIST_DIR}/Plugins.cmake)

# The catalogue of our plug-ins (catalog/), reached through an include root
# that holds it alone, by their shells and by the host. It is not installed:
# the kit's plug-ins give their rows in their builds.
set(PLUGHOST_CATALOG_ROOT ${CMAKE_BINARY_DIR}/catalog-include)
file(MAKE_DIRECTORY ${PLUGHOST_CATALOG_ROOT})
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/catalog ${PLUGHOST_CATALOG_ROOT}/catalog SYMBOLIC)
add_library(plughost_catalog INTERFACE)
target_include_directories(plughost_catalog INTERFACE ${PLUGHOST_CATALOG_ROOT})

# add_plugin(key sources...): one of our deliverables, its row in the
# catalogue. The keys, in the order they are added, make PLUGHOST_PLUGIN_KEYS
# (filters/CMakeLists.txt).
function(add_plugin key)
  plughost_add_plugin(NAME ${key} OUTPUT_DIRECTORY ${PLUGIN_OUTPUT_DIR} SOURCES ${ARGN})
  add_dependencies(plugins ${key}_plugin)
  install(FILES $<TARGET_FILE:${key}_plugin> DESTINATION lib/plughost/plugins)
  set_property(GLOBAL APPEND PROPERTY PLUGHOST_PLUGIN_KEYS ${key})
endfunction()
