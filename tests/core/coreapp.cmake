# The command-line tests start the program itself.
if(TARGET tst_core_commandline AND TARGET kvet-terminal-ui)
    add_dependencies(tst_core_commandline kvet-terminal-ui)
endif()
