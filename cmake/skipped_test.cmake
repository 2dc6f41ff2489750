# A test that needs a tool which is not installed is still listed, as a
# skipped test that carries the reason in its name and its output, so that the
# gap shows in every test run:  zqv_skipped_test(name "python3 not found")
function(zqv_skipped_test name reason)
  set(test "${name} [${reason}]")
  add_test(NAME "${test}" COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${reason}")
  set_tests_properties("${test}" PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
  message(STATUS "${reason}: ${name} skipped")
endfunction()
