# vaskd's settings file reader: any file content.
orv_add_fuzz(NAME vaskd_config SOURCES ${CMAKE_SOURCE_DIR}/fuzz/vaskd_config.cpp LIBS vaskd_core)
