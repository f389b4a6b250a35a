# The rtnetlink bench: the stand-ins' dumps beside libmnl's (Debian's libmnl-dev, needed for
# the figures only; without it the bench is left out).
find_path(ORV_LIBMNL_INCLUDE libmnl/libmnl.h)
find_library(ORV_LIBMNL mnl)
if(ORV_LIBMNL_INCLUDE AND ORV_LIBMNL)
  add_executable(rtnl_bench ${CMAKE_CURRENT_LIST_DIR}/rtnl_bench.cpp ${CMAKE_SOURCE_DIR}/platform/httpd/fdb.cpp
    ${CMAKE_SOURCE_DIR}/platform/httpd/rtdump.cpp)
  target_include_directories(rtnl_bench PRIVATE ${ORV_LIBMNL_INCLUDE} ${CMAKE_SOURCE_DIR}/platform/httpd
    ${CMAKE_SOURCE_DIR}/platform/snoop)
  target_link_libraries(rtnl_bench PRIVATE snoop orv_headers ${ORV_LIBMNL})
endif()
