# Runs the layering check CHECK over SOURCE_DIR, SUBSYSTEMS and ALLOWED and passes when the check
# fails with output that matches every regular expression of EXPECT and none of REJECT.
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} "-DSUBSYSTEMS=${SUBSYSTEMS}"
                        -DALLOWED=${ALLOWED} -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(text "${out}${err}")
if(result EQUAL 0)
  message(FATAL_ERROR "the layering check passed, expected it to fail:\n${text}")
endif()
foreach(pattern IN LISTS EXPECT)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "output lacks '${pattern}':\n${text}")
  endif()
endforeach()
foreach(pattern IN LISTS REJECT)
  if(text MATCHES "${pattern}")
    message(FATAL_ERROR "output has '${pattern}':\n${text}")
  endif()
endforeach()
message(STATUS "the layering check failed as expected")
