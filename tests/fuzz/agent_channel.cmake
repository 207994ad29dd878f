remote_fuzz_target(agent_channel KAVU_daemon test_support)

# A run taken back while queued: the late reader stops waiting for its
# frames, where it once waited its full 10 s.
set(withdrawn ${CMAKE_CURRENT_SOURCE_DIR}/corpus/agent_channel/late_reader_withdrawn_run)
if(REMOTE_FUZZ)
  add_test(NAME fuzz.agent_channel.withdrawn_run COMMAND fuzz_agent_channel -runs=0 -timeout=8 ${withdrawn})
else()
  add_test(NAME fuzz.agent_channel.withdrawn_run COMMAND fuzz_agent_channel ${withdrawn})
endif()
set_tests_properties(fuzz.agent_channel.withdrawn_run PROPERTIES TIMEOUT 8)
