# The CTest tests of kelvadon_tests, one per GoogleTest test, each labelled
# with its file's kind and run on two threads (OMP_NUM_THREADS=2, and two
# processors for ctest -j). The slow ones, whole programs at full size for
# seconds, are labelled slow as well and have a longer timeout; ctest -LE slow
# leaves them out. A hung test fails after its timeout.

# The slow tests: every test named Slow*, and these.
set(kelvadon_slow_tests
  SpectrumOfARun.*
  SimCli.EveryMemoryLimitGivesACompleteRunOrOneMessageAndNoFile
)

# The GoogleTest filter patterns of the suites of the files given: SUITE.*
# and, for parameterised suites, */SUITE.*.
function(kelvadon_suite_patterns out)
  set(patterns)
  foreach(file IN LISTS ARGN)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
      list(APPEND patterns "${suite}.*" "*/${suite}.*")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  set(${out} ${patterns} PARENT_SCOPE)
endfunction()

# The slow tests among those patterns.
function(kelvadon_slow_patterns out)
  set(slow)
  foreach(pattern IN LISTS ARGN)
    string(REGEX REPLACE "\\.\\*$" "" suite "${pattern}")
    list(APPEND slow "${suite}.Slow*")
    foreach(test IN LISTS kelvadon_slow_tests)
      string(REGEX REPLACE "\\..*" "" test_suite "${test}")
      string(REGEX REPLACE "^[^.]*\\." "" test_name "${test}")
      if(suite STREQUAL "*")
        list(APPEND slow "${test}" "*/${test}")
      elseif(suite STREQUAL test_suite OR suite STREQUAL "*/${test_suite}")
        list(APPEND slow "${suite}.${test_name}")
      endif()
    endforeach()
  endforeach()
  set(${out} ${slow} PARENT_SCOPE)
endfunction()

# Discovers the tests of the patterns TESTS but those of OTHERS as KIND, the
# slow ones among them (SLOW) labelled slow as well.
function(kelvadon_discover kind tests others slow)
  gtest_discover_tests(kelvadon_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "${tests}-${others}:${slow}"
    PROPERTIES LABELS ${kind} ENVIRONMENT OMP_NUM_THREADS=2 PROCESSORS 2 TIMEOUT 120)
  gtest_discover_tests(kelvadon_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "${slow}-${others}"
    TEST_LIST kelvadon_slow_${kind}
    PROPERTIES LABELS ${kind} ENVIRONMENT OMP_NUM_THREADS=2 PROCESSORS 2 TIMEOUT 600)
  # A second label does not pass through gtest_discover_tests' PROPERTIES:
  # it is set by a file that ctest reads after the tests are discovered.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/slow_labels_${kind}.cmake)
  file(WRITE ${labels_file}
    "if(kelvadon_slow_${kind})\n"
    "  set_tests_properties(\${kelvadon_slow_${kind}} PROPERTIES LABELS \"${kind};slow\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# Physics, program and mpi: the suites of their files. Unit: every other
# test, so that a test of a file not listed is run all the same.
kelvadon_suite_patterns(physics ${kelvadon_physics_tests})
kelvadon_suite_patterns(program ${kelvadon_program_tests})
set(mpi)
if(KELVADON_MPI)
  kelvadon_suite_patterns(mpi ${kelvadon_mpi_tests})
endif()
foreach(kind IN ITEMS physics program mpi)
  if(${kind})
    kelvadon_slow_patterns(slow ${${kind}})
    list(JOIN ${kind} ":" tests_filter)
    list(JOIN slow ":" slow_filter)
    kelvadon_discover(${kind} "${tests_filter}" "" "${slow_filter}")
  endif()
endforeach()
set(others ${physics} ${program} ${mpi})
list(JOIN others ":" others_filter)
kelvadon_slow_patterns(slow "*")
list(JOIN slow ":" slow_filter)
kelvadon_discover(unit "*" "${others_filter}" "${slow_filter}")
