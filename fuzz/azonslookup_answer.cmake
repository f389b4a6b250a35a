# Answers to azonslookup's queries, as they come off the wire.
set(_azl ${CMAKE_SOURCE_DIR}/userspace/private/apps/azonslookup)
orv_add_fuzz(NAME azonslookup_answer
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/azonslookup_answer.cpp ${_azl}/dnsmsg.cpp ${_azl}/namelookup.cpp
  LIBS orv_headers)
target_include_directories(fuzz_azonslookup_answer PRIVATE ${_azl})
