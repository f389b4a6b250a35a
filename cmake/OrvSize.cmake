# Flash size: the build's ways of keeping shipped binaries small where it costs no speed.
include(CheckLinkerFlag)

# Relative relocations packed into a bitmap (glibc 2.36 and a linker that knows it): 8 bytes a run
# instead of 24 each. It pays where a binary holds many pointer tables; elsewhere the extra tags
# cost a few bytes, so it is taken per binary.
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" ORV_LD_PACKS_RELOCS)
function(orv_pack_relocs)
  if(ORV_LD_PACKS_RELOCS)
    foreach(_t ${ARGN})
      target_link_options(${_t} PRIVATE -Wl,-z,pack-relative-relocs)
    endforeach()
  endif()
endfunction()

# Code off every per-message path (start-up, configuration, files, rare requests) built for size.
# Debug builds (the sanitizers') keep their own level. Call it in the folder whose target holds
# the sources: source properties are seen by that folder's targets only.
function(orv_cold_sources)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-Os>)
endfunction()
