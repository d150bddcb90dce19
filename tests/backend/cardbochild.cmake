# Child process of the back-office crash test: a link that stores and
# delivers transactions until it is killed.
add_executable(backend_cardbochild ${CMAKE_CURRENT_SOURCE_DIR}/cardbochild.cpp)
target_link_libraries(backend_cardbochild PRIVATE kvet_backend)
if(TARGET tst_backend_cardbocrash)
    add_dependencies(tst_backend_cardbocrash backend_cardbochild)
    target_compile_definitions(tst_backend_cardbocrash PRIVATE
        KVET_CARDBOCHILD="$<TARGET_FILE:backend_cardbochild>")
endif()
if(TARGET tst_backend_storefaults)
    add_dependencies(tst_backend_storefaults backend_cardbochild)
    target_compile_definitions(tst_backend_storefaults PRIVATE
        KVET_CARDBOCHILD="$<TARGET_FILE:backend_cardbochild>")
endif()
