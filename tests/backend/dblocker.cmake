# Child process of the lock tests: another program that holds the database
# file locked until the test lets it go.
add_executable(backend_dblocker ${CMAKE_CURRENT_SOURCE_DIR}/dblocker.cpp)
target_link_libraries(backend_dblocker PRIVATE Qt5::Core Qt5::Sql)
kvet_sanitizer_leak_policy(backend_dblocker)
if(TARGET tst_backend_storefaults)
    add_dependencies(tst_backend_storefaults backend_dblocker)
    target_compile_definitions(tst_backend_storefaults PRIVATE
        KVET_DBLOCKER="$<TARGET_FILE:backend_dblocker>")
endif()
