# speedsvc's control messages and the engine's start-packet reader: both
# read bytes from the network.
orv_add_fuzz(NAME speedsvc_messages SOURCES ${CMAKE_SOURCE_DIR}/fuzz/speedsvc_messages.cpp
  LIBS speedsvc_core fap_core)
