# Read by ctest after the core tests' list. The update tests each install the
# same stand-in program, kupdtarget, and an update script waits while any
# process of its program's name runs: two such tests at once kept each
# other's scripts waiting. They run one at a time; other tests go on beside.
foreach(test IN LISTS kestrow_core_tests_TESTS)
    if(test MATCHES "^AutoUpdate(Check|Script)\\.")
        set_tests_properties(${test} PROPERTIES RESOURCE_LOCK update_stand_in_program)
    endif()
endforeach()
