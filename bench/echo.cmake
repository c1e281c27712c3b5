quav_bench(echo_bench harness_echo harness base)
