# Child process of the database durability test: it is killed right after
# its inserts were reported stored.
add_executable(backend_dbwriter ${CMAKE_CURRENT_SOURCE_DIR}/dbwriter.cpp)
target_link_libraries(backend_dbwriter PRIVATE kvet_backend)
if(TARGET tst_backend_database)
    add_dependencies(tst_backend_database backend_dbwriter)
    target_compile_definitions(tst_backend_database PRIVATE
        KVET_DBWRITER="$<TARGET_FILE:backend_dbwriter>")
endif()
