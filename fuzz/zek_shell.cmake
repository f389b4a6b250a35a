# Command lines of the kit shell, as local clients send them to swzek, through the kit and the
# drivers' libraries (the fuzz build instruments every library, so the fuzzer sees their code).
orv_add_fuzz(NAME zek_shell SOURCES ${CMAKE_SOURCE_DIR}/fuzz/zek_shell.cpp LIBS zek phydrivers)
