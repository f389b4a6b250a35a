# azodhcpc's receive path: whole packets from a packet socket, and the option lookup.
orv_add_fuzz(NAME azodhcpc_receive
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/azodhcpc_receive.cpp
  LIBS azodhcpc_core)
