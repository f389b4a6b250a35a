# vaskd's netlink receive path: any datagram the snooping channel may carry.
orv_add_fuzz(NAME vaskd_netlink SOURCES ${CMAKE_SOURCE_DIR}/fuzz/vaskd_netlink.cpp LIBS vaskd_core)
