# azodhcpc's discovery: Ethernet frames received on br0.
orv_add_fuzz(NAME azodhcpc_discovery
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/azodhcpc_discovery.cpp
  LIBS azodhcpc_core)
