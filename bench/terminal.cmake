quav_bench(terminal_bench terminal_pty platform base)
