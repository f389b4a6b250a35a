# vaskd's IGMP input path: packet information and packet as the bridge passes them up.
orv_add_fuzz(NAME vaskd_igmp_input SOURCES ${CMAKE_SOURCE_DIR}/fuzz/vaskd_igmp_input.cpp LIBS vaskd_core)
