# The page server's request handling and page building.
orv_add_fuzz(NAME httpd_route SOURCES ${CMAKE_SOURCE_DIR}/fuzz/httpd_route.cpp LIBS httpd_pages)
