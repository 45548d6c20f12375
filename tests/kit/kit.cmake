# Registers process tests that use the test kit (tests/kit/naskit.py). Include it from a test
# folder's CMakeLists.txt:  include(${PROJECT_SOURCE_DIR}/tests/kit/kit.cmake)
include_guard(GLOBAL)

# pelloran_add_process_test(NAME SCRIPT [unittest names...]): a CTest test that runs the Python
# script with /usr/bin/python3; the script calls naskit.isolate() and so runs in its own
# namespaces. The names, when given, pick test classes or methods of the script. Process tests
# take longer than unit tests: CTest starts them first so that none is left alone at the end.
# Their time-out, 1500 s, only catches a hang: on two busy CPUs with a slow disk a suite of
# downloads has taken 600 s, and a third of CI's time is still far above it.
function(pelloran_add_process_test name script)
    add_test(NAME ${name}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${ARGN}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES
        TIMEOUT 1500
        COST 100
        LABELS process
        ENVIRONMENT "PELLORAN_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/kit;PYTHONDONTWRITEBYTECODE=1")
endfunction()

# Heavy lab tests (swarms, black-box peers, several engines or daemons in the peer lab) hold one
# of two CTest resource locks, "peerlab" and "peerlab-2" (given in turn as they are registered),
# so that at most two of them run at once whatever `ctest -j` says: on a machine of two CPUs four
# swarms at once would starve each other into time-outs, while two mostly wait on each other's
# peers. Their CTest time-out, 1500 s, is far above a run on a small busy machine and below a
# third of CI's time. They cost the most, so CTest starts them first: the two chains of lab tests
# are the longest part of a run. (Written out here: this file is included once, so variables set
# at its top level would reach only the first folder that includes it.)

# pelloran_hold_lab_lock(TEST...): tests already registered (by pelloran_add_process_test,
# add_test or gtest_discover_tests) take a lab lock and the lab time-out.
function(pelloran_hold_lab_lock)
    foreach(test ${ARGN})
        get_property(count GLOBAL PROPERTY PELLORAN_LAB_TESTS)
        if(NOT count)
            set(count 0)
        endif()
        math(EXPR turn "${count} % 2")
        math(EXPR count "${count} + 1")
        set_property(GLOBAL PROPERTY PELLORAN_LAB_TESTS ${count})
        if(turn EQUAL 0)
            set(lock peerlab)
        else()
            set(lock peerlab-2)
        endif()
        set_tests_properties(${test} PROPERTIES RESOURCE_LOCK ${lock} TIMEOUT 1500 COST 1000)
    endforeach()
endfunction()

# pelloran_add_lab_test(NAME SCRIPT [unittest names...]): pelloran_add_process_test for a heavy
# lab test, holding the lab lock.
function(pelloran_add_lab_test name script)
    pelloran_add_process_test(${name} ${script} ${ARGN})
    pelloran_hold_lab_lock(${name})
endfunction()
