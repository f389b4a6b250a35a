# pivd's reading of the defaults and the flash file.
orv_add_fuzz(NAME framework_config SOURCES ${CMAKE_SOURCE_DIR}/fuzz/framework_config.cpp LIBS pivd_core)
