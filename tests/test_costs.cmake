# Read by CTest once a test program's tests are known, their names in `tests`, with
# `memory_slots`, the MiB that resources.json offers (tests/CMakeLists.txt).
#
# Time limits. Each test has two, and its own comes first: after 100 s the test program
# ends every process that its runs started, whatever their session, removes its cgroups
# and directories, says what each process was blocked in, and fails (HARNESS_TIME_LIMIT,
# tests/harness/runtree.h). CTest's TIMEOUT comes 20 s later, for a test program that
# could not end itself (a stopped one): CTest then kills it and its children.
#
# Claims. Each test claims one slot of the resource "cores", so that no more tests keep
# cores busy at once than the machine has, plus two. The tests whose time is twinproc's
# ten-second sleep, in the program's own rows and in the runs of the tour, the what-if
# tour (orphan, stopped), the lab and the processes folder's README, claim none: they
# wait beside the others, on any machine.
# Each test also claims the memory (MiB) that it uses at its peak, its page cache
# included: the peak of a memory cgroup that ran it alone, rounded up, with its runs at
# the edge of a cgroup left out (their cgroups come from the share of parmatmul_test.cpp).
# Most tests peak below 30 MiB; the others are named below. No claim exceeds what the
# file offers, so that every test can run, alone if need be.
set(own_limit 100)
set(ctest_limit 120)

# Pattern of test names, and the MiB its tests claim; the first that matches.
set(memory_claims
  # ./lab check of parmatmul: eight rows side by side, among them the worker checker's
  # compiler, the fill of 3000 x 3000 for the duration and valgrind.
  "^Lab/Checks\\..*/parmatmul_" 1536
  # The other checks: the learner's file compiled, rows side by side.
  "^Lab/Checks\\." 192
  # Tours that build the programs in a copy of the source tree, two compilers each, and
  # the lab run from such a build.
  "^Started/TogetherTest|^TourBuild\\.|^LabReadmeBuild\\." 768
  # Tours that build a changed copy of a program, and the lab's exercises.
  "^Tour/WhatIf|^Lab/Exercises|^LabTest|^Tour/FailureStep|^FailureTour" 160
  # parmatmul's products: 3 x 8 x 3000^2 bytes filled, and the 256 MiB cgroup filled to 188.
  "^ParmatmulTiming\\." 288
  "^Threads/Parmatmul\\.Run/withinTheCgroupLimit$" 288
  "^Threads/Parmatmul\\.Run/.*(Workers|Cgroup)" 96
  # valgrind's own memory beside the program's.
  "^Threads/ParmatmulLeaks\\." 160)

foreach(test IN LISTS tests)
  set(claim 32)  # for every test that no pattern above names
  set(rest ${memory_claims})
  while(rest)
    list(POP_FRONT rest pattern mib)
    if(test MATCHES "${pattern}")
      set(claim ${mib})
      break()
    endif()
  endwhile()
  if(claim GREATER memory_slots)
    set(claim ${memory_slots})
  endif()
  set(groups "memory:${claim}")
  if(NOT test MATCHES "[Tt]winproc|/processes$|WhatIfStep.*/(orphan|stopped)$")
    set(groups "cores:1,${groups}")
  endif()
  set_tests_properties("${test}" PROPERTIES
    TIMEOUT ${ctest_limit}
    ENVIRONMENT "HARNESS_TIME_LIMIT=${own_limit}"
    RESOURCE_GROUPS "${groups}")
endforeach()
