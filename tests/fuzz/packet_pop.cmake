remote_fuzz_target(packet_pop pelk)
