# speedsvc's control messages and the engine's start-packet reader: both
# read bytes from the network.
orv_add_fuzz(NAME speedsvc_messages
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/speedsvc_messages.cpp
          ${CMAKE_SOURCE_DIR}/userspace/private/apps/speedsvc/protocol.cpp
          ${CMAKE_SOURCE_DIR}/platform/fap/flow.cpp)
target_include_directories(fuzz_speedsvc_messages PRIVATE
  ${CMAKE_SOURCE_DIR}/userspace/private/apps/speedsvc ${CMAKE_SOURCE_DIR}/platform/fap)
