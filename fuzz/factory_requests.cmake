# The factory service's request path: what a test station sends over TCP 9901, through the
# word lookup and every handler's parameter parsing, with the board and the tools faked.
orv_add_fuzz(NAME factory_requests SOURCES ${CMAKE_SOURCE_DIR}/fuzz/factory_requests.cpp LIBS factory_core)
target_compile_definitions(fuzz_factory_requests PRIVATE
  ORV_FUZZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORV_FUZZ_PIVD="$<TARGET_FILE:pivd>")
add_dependencies(fuzz_factory_requests pivd)
