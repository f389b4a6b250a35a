# Description responses: our bounded HTTP reader (the first byte sets the read size), then
# miniupnpc's XML parser with our callbacks.
orv_add_fuzz(NAME azozintuupnp_description SOURCES ${CMAKE_SOURCE_DIR}/fuzz/azozintuupnp_description.cpp
  LIBS azozintuupnp_core)
