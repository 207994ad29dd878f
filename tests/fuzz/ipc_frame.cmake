remote_fuzz_target(ipc_frame pelk)
