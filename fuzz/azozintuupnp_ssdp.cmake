# SSDP datagrams through the announcement parser.
orv_add_fuzz(NAME azozintuupnp_ssdp SOURCES ${CMAKE_SOURCE_DIR}/fuzz/azozintuupnp_ssdp.cpp LIBS azozintuupnp_core)
