# Read by CTest once a test program's tests are known, their names in `tests`. Each test
# claims one slot of the resource "cores" (cores.json, which the test presets name), so
# that no more tests keep cores busy at once than the machine has, plus two. The tests
# whose time is twinproc's ten-second sleep, in the program's own rows and in the runs
# of the tour, the what-if tour (orphan, stopped), the lab and the processes folder's
# README, claim none: they wait beside the others, on any machine.
foreach(test IN LISTS tests)
  if(NOT test MATCHES "[Tt]winproc|/processes$|WhatIfStep.*/(orphan|stopped)$")
    set_tests_properties("${test}" PROPERTIES RESOURCE_GROUPS "cores:1")
  endif()
endforeach()
