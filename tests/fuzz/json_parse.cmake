remote_fuzz_target(json_parse pelk)
