# The signed firmware image check (the format is built into liborv).
orv_add_fuzz(NAME img_validate SOURCES ${CMAKE_SOURCE_DIR}/fuzz/img_validate.cpp LIBS orv sodium)
target_include_directories(fuzz_img_validate PRIVATE $<TARGET_PROPERTY:img,INTERFACE_INCLUDE_DIRECTORIES>)
