# lanseer's neighbour scan: the advertisement parser and sender match.
orv_add_fuzz(NAME lanseer_advert SOURCES ${CMAKE_SOURCE_DIR}/fuzz/lanseer_advert.cpp LIBS lanseer_core)
