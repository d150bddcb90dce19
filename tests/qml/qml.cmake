# The board with scripted display commands, shared by the screen tests.
add_library(kvet_qmltestboard STATIC ${CMAKE_CURRENT_SOURCE_DIR}/testboard.cpp ${CMAKE_CURRENT_SOURCE_DIR}/testboard.h)
target_link_libraries(kvet_qmltestboard PUBLIC kvet_lane)
if(TARGET tst_qml_screens)
    target_link_libraries(tst_qml_screens PRIVATE kvet_qmltestboard)
endif()
