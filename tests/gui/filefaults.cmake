# Child process of the file fault test: one save, on a full disk if asked.
add_executable(gui_filefaultchild ${CMAKE_CURRENT_SOURCE_DIR}/filefaultchild.cpp)
target_link_libraries(gui_filefaultchild PRIVATE kvet_gui)
if(TARGET tst_gui_filefaults)
    add_dependencies(tst_gui_filefaults gui_filefaultchild)
    target_compile_definitions(tst_gui_filefaults PRIVATE
        KVET_FILEFAULTCHILD="$<TARGET_FILE:gui_filefaultchild>")
endif()
