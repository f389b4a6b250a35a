# snoopd's frame classifier and packet information builder: frames as a port tap reads them.
orv_add_fuzz(NAME snoop_frame SOURCES ${CMAKE_SOURCE_DIR}/fuzz/snoop_frame.cpp LIBS snoopd_frame)
