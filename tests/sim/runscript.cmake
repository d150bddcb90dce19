# scripts/run started as a person and as a script would: the console drives a
# pass, and however the run ends no process of it is left behind. It runs the
# programs of this build as they are.
add_test(NAME sim_runscript
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/runscript.py ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
set_tests_properties(sim_runscript PROPERTIES LABELS sim TIMEOUT 600)
