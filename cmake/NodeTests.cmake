# The toolkit's deck runtime tested in Node.js as well as in the application's JavaScriptCore.
if(CORVANTIS_TESTS)
  add_test(NAME deck-runtime-edits.node
    COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tests/coordinator/fenced/DeckRuntimeEdits.test.js)
  set_tests_properties(deck-runtime-edits.node PROPERTIES
    ENVIRONMENT "DECK_RUNTIME=${PROJECT_SOURCE_DIR}/toolkit/template/deck-runtime.js")
endif()
