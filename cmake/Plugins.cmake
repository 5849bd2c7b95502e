# A plug-in: the shell, the frame's helpers and one filter, built as a
# loadable object that links nothing of ours. Every name but __abox__ stays
# hidden; the file's entry is the stub that returns -1.
function(plughost_plugin_target target key output_dir)
  add_library(${target} MODULE ${ARGN}
              ${PROJECT_SOURCE_DIR}/frame/shell.cpp ${PROJECT_SOURCE_DIR}/frame/panel.cpp)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${key} PREFIX "" SUFFIX ".plugin"
    LIBRARY_OUTPUT_DIRECTORY ${output_dir}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE ${PLUGHOST_PLUGIN_INCLUDE_DIRS})
  target_compile_definitions(${target} PRIVATE PLUGIN_KEY=${key})
  target_link_options(${target} PRIVATE -Wl,-e,plugin_start)
  target_link_options(${target} PRIVATE -Wl,-z,defs)
endfunction()

# add_plugin(key sources...): one deliverable, built into the plug-in folder.
function(add_plugin key)
  plughost_plugin_target(${key}_plugin ${key} ${PLUGIN_OUTPUT_DIR} ${ARGN})
  add_dependencies(plugins ${key}_plugin)
  install(FILES $<TARGET_FILE:${key}_plugin> DESTINATION lib/plughost/plugins)
endfunction()
