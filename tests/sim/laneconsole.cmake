# The driver's console of scripts/run when a signal comes while it waits for
# a key: the script's stop runs to its end.
add_test(NAME sim_laneconsole
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/laneconsole.py ${PROJECT_SOURCE_DIR})
set_tests_properties(sim_laneconsole PROPERTIES LABELS sim TIMEOUT 120)
