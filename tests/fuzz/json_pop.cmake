remote_fuzz_target(json_pop pelk)
