# pivd's decoding of data-model requests and the routing of bus messages.
orv_add_fuzz(NAME framework_requests SOURCES ${CMAKE_SOURCE_DIR}/fuzz/framework_requests.cpp LIBS pivd_core)
