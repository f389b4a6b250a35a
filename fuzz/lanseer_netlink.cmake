# lanseer's neighbour listener: the walk over whole netlink datagrams from the kernel.
orv_add_fuzz(NAME lanseer_netlink SOURCES ${CMAKE_SOURCE_DIR}/fuzz/lanseer_netlink.cpp LIBS lanseer_core)
