# The broker test starts the program itself.
if(TARGET tst_gui_guimanagermqtt AND TARGET kvet-terminal-ui)
    add_dependencies(tst_gui_guimanagermqtt kvet-terminal-ui)
endif()
