# The tables of lab-check's engine, on recorded inputs (fixtures/), built only with the
# tests. Included at the end of the top folder (engines/labcheck/CMakeLists.txt).
if(DEMO_TESTS)
  set(dir "${PROJECT_SOURCE_DIR}/engines/tests/labcheck")
  add_demo_tests(labcheck_test engines
    ${dir}/json_test.cpp ${dir}/recipe_test.cpp ${dir}/rows_test.cpp ${dir}/results_test.cpp
    ${dir}/build_test.cpp ${dir}/process_test.cpp)
  target_link_libraries(labcheck_test PRIVATE labcheck_core)
  set_target_properties(labcheck_test PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/engines/tests")
  target_compile_definitions(labcheck_test PRIVATE
    LABCHECK_FIXTURES="${dir}/fixtures"
    LABCHECK_BUILD_DIR="${PROJECT_BINARY_DIR}"
    LABCHECK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
