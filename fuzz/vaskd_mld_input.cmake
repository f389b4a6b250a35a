# vaskd's MLD input path: packet information and packet as the bridge passes them up.
orv_add_fuzz(NAME vaskd_mld_input SOURCES ${CMAKE_SOURCE_DIR}/fuzz/vaskd_mld_input.cpp LIBS vaskd_core)
