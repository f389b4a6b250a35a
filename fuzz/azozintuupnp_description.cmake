# Description responses: HTTP reader and XML parser of miniupnpc with our callbacks.
orv_add_fuzz(NAME azozintuupnp_description SOURCES ${CMAKE_SOURCE_DIR}/fuzz/azozintuupnp_description.cpp
  LIBS azozintuupnp_core)
