# The time-to-check and version control files qud downloads.
orv_add_fuzz(NAME qud_serverfile SOURCES ${CMAKE_SOURCE_DIR}/fuzz/qud_serverfile.cpp LIBS qud_core)
