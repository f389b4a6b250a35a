# azodhcpc's option lookup over the three areas of a reply (options, file, sname).
orv_add_fuzz(NAME azodhcpc_options
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/azodhcpc_options.cpp
  LIBS azodhcpc_core)
