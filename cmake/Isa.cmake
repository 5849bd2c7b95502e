# Per-instruction-set code: a family's kernels are one object library of
# sibling files: those of the plain build (the reference loop, the choice of
# kernel), and files ending in _avx2.cpp or _avx512.cpp for the wider levels
# (frame/cpu.h). Each sibling is built with its level's instructions and
# reached only behind its can_use_ guard; on other processors the siblings are
# left out and PLUGHOST_ISA_BUILDS is not defined, so the choice keeps the
# plain build.

set(PLUGHOST_AVX2_FLAGS -mavx2 -mfma)
set(PLUGHOST_AVX512_FLAGS -mavx512f -mavx512bw -mavx2 -mfma)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  set(PLUGHOST_ISA_BUILDS ON)
else()
  set(PLUGHOST_ISA_BUILDS OFF)
endif()

# plughost_kernels(target sources...): the kernels of a family, shared by its
# plug-ins (through $<TARGET_OBJECTS:target>), its tests and its benches.
function(plughost_kernels target)
  set(sources)
  foreach(source IN LISTS ARGN)
    if(source MATCHES "_avx512\\.cpp$")
      set(flags ${PLUGHOST_AVX512_FLAGS})
    elseif(source MATCHES "_avx2\\.cpp$")
      set(flags ${PLUGHOST_AVX2_FLAGS})
    else()
      list(APPEND sources ${source})
      continue()
    endif()
    if(PLUGHOST_ISA_BUILDS)
      list(APPEND sources ${source})
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${flags}")
    endif()
  endforeach()
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PUBLIC ${PLUGHOST_PLUGIN_INCLUDE_DIRS})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(PLUGHOST_ISA_BUILDS)
    target_compile_definitions(${target} PUBLIC PLUGHOST_ISA_BUILDS)
  endif()
endfunction()
