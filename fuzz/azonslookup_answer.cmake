# Answers to azonslookup's queries, as they come off the wire.
orv_add_fuzz(NAME azonslookup_answer SOURCES ${CMAKE_SOURCE_DIR}/fuzz/azonslookup_answer.cpp LIBS azonslookup_core)
