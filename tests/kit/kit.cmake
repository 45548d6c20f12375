# Registers process tests that use the test kit (tests/kit/naskit.py). Include it from a test
# folder's CMakeLists.txt:  include(${PROJECT_SOURCE_DIR}/tests/kit/kit.cmake)
include_guard(GLOBAL)

# pelloran_add_process_test(NAME SCRIPT [unittest names...]): a CTest test that runs the Python
# script with /usr/bin/python3; the script calls naskit.isolate() and so runs in its own
# namespaces. The names, when given, pick test classes or methods of the script.
function(pelloran_add_process_test name script)
    add_test(NAME ${name}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${ARGN}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES
        TIMEOUT 600
        LABELS process
        ENVIRONMENT "PELLORAN_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/kit;PYTHONDONTWRITEBYTECODE=1")
endfunction()
