# cmake -DEXECUTABLE=<GoogleTest executable> -DCASES=<filter> -P CheckTestCases.cmake: fails
# naming each pattern of the filter (patterns joined by ':') that selects no test of the executable.
string(REPLACE ":" ";" patterns "${CASES}")
set(unmatched)
foreach(pattern IN LISTS patterns)
  execute_process(COMMAND ${EXECUTABLE} --gtest_list_tests "--gtest_filter=${pattern}"
                  OUTPUT_VARIABLE listed RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result})")
  endif()
  # Test names are the indented lines of the listing.
  if(NOT listed MATCHES "\n  [^ \n]")
    list(APPEND unmatched "'${pattern}'")
  endif()
endforeach()
if(unmatched)
  list(JOIN unmatched ", " unmatched)
  message(FATAL_ERROR "the patterns ${unmatched} of ${EXECUTABLE}'s cases select no test")
endif()
