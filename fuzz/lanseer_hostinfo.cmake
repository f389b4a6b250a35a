# lanseer's host-info record path, on a real data model (the target starts a pivd of its own).
orv_add_fuzz(NAME lanseer_hostinfo SOURCES ${CMAKE_SOURCE_DIR}/fuzz/lanseer_hostinfo.cpp LIBS lanseer_core)
target_compile_definitions(fuzz_lanseer_hostinfo PRIVATE ORV_SOURCE_DIR_TEXT="${CMAKE_SOURCE_DIR}")
add_dependencies(fuzz_lanseer_hostinfo pivd)
