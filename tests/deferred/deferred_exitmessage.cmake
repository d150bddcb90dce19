# The registry's exit message, checked on a helper program's output.
add_executable(deferred_exitmessage ${CMAKE_CURRENT_LIST_DIR}/exitmessage.cpp)
target_link_libraries(deferred_exitmessage PRIVATE kvet_deferred)

add_test(NAME deferred_exitmessage_used COMMAND deferred_exitmessage --register)
add_test(NAME deferred_exitmessage_unused COMMAND deferred_exitmessage)
set_tests_properties(deferred_exitmessage_used PROPERTIES
    LABELS deferred TIMEOUT 60
    PASS_REGULAR_EXPRESSION "DeferredDataBase was deleted\\.")
set_tests_properties(deferred_exitmessage_unused PROPERTIES
    LABELS deferred TIMEOUT 60
    FAIL_REGULAR_EXPRESSION "DeferredDataBase")
