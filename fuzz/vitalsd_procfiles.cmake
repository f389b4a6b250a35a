# Lines of /proc/loadavg and /proc/net/dev through vitalsd's readers.
orv_add_fuzz(NAME vitalsd_procfiles SOURCES ${CMAKE_SOURCE_DIR}/fuzz/vitalsd_procfiles.cpp LIBS vitalsd_core)
