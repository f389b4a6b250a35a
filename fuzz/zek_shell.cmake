# Command lines of the kit shell, as local clients send them to swzek. The kit
# and the drivers are built into the target so that the fuzzer sees their code.
file(GLOB _zek_src ${CMAKE_SOURCE_DIR}/platform/zek/src/*.cpp)
file(GLOB _phydrv_src ${CMAKE_SOURCE_DIR}/userspace/private/libs/libphydrivers/*.cpp)
orv_add_fuzz(NAME zek_shell SOURCES ${CMAKE_SOURCE_DIR}/fuzz/zek_shell.cpp ${_zek_src} ${_phydrv_src}
  LIBS orv_headers pthread)
target_include_directories(fuzz_zek_shell PRIVATE ${CMAKE_SOURCE_DIR}/platform/zek/include
  ${CMAKE_SOURCE_DIR}/userspace/private/libs/libphydrivers)
