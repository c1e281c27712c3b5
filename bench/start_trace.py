#!/usr/bin/env python3
"""Where the wall time of stream_host_bench's starts goes between threads, from a scheduler trace.

Record the bench's two cores while it runs (as root), then read the trace:

  perf record -o start.data -C 9,10 -e 'sched:sched_switch,sched:sched_wakeup,\
sched:sched_wakeup_new,syscalls:sys_exit_vfork,syscalls:sys_enter_fdatasync,\
syscalls:sys_exit_fdatasync,syscalls:sys_enter_sendmsg,syscalls:sys_exit_recvfrom,\
syscalls:sys_enter_sendto,syscalls:sys_enter_clock_nanosleep,syscalls:sys_exit_clock_nanosleep' \
    -- taskset -c 9,10 build/release/bench/stream_host_bench 4
  perf script -i start.data -F comm,tid,cpu,time,event,trace > start.txt
  bench/start_trace.py start.txt

For each start (the bench's POST of the start, to the end of its read of the session that shows
the run READY) it prints, in microseconds: the request reaching the host's thread that handles
it; that thread's work up to the spawn; the spawn to the start's fdatasync, and of it the time the
thread was ready to run but had no core; the fdatasync; from it to the answer, and of it the time
ready without a core; from the answer to READY (the client's status calls and its session read),
with the count of status calls; and the longest sleep of a host thread on a timer meanwhile
(clock_nanosleep), which a pause on a busy core stretches. Then the medians.
"""
import re
import statistics
import sys

LINE = re.compile(r'\s*(.+?)\s+(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s*(.*)')
POST = re.compile(r'len: 0x0000012[234]\b')


def events(path):
    out = []
    with open(path) as f:
        for line in f:
            m = LINE.match(line)
            if m:
                comm, tid, cpu, t, ev, rest = m.groups()
                out.append((comm, tid, cpu, float(t), ev, rest))
    return out


def is_bench(comm):
    return comm.startswith('stream_host')


def starts(ev):
    """Yields the index of each start's POST by the bench (290 to 292 bytes: its command id
    "start-N" grows with N)."""
    for i, (comm, _, _, _, e, rest) in enumerate(ev):
        if is_bench(comm) and e == 'syscalls:sys_enter_sendto' and POST.search(rest):
            yield i


def measure(ev, i0):
    t0 = ev[i0][3]
    handler = None
    marks = {}
    waits = []  # (from, to) spans the handler was ready to run without a core
    ready_since = None
    sleeps = {}  # tid -> entry time of its clock_nanosleep
    longest_sleep = 0.0
    status_calls = 0
    for comm, tid, _, t, e, rest in ev[i0:]:
        if t - t0 > 0.2:
            return None
        if handler is None and comm == 'quav' and e == 'syscalls:sys_exit_recvfrom' and \
                rest.endswith(('0x122', '0x123', '0x124')):
            handler = tid
            marks['request'] = t
        if comm == 'quav' and e == 'syscalls:sys_enter_clock_nanosleep':
            sleeps[tid] = t
        if comm == 'quav' and e == 'syscalls:sys_exit_clock_nanosleep' and tid in sleeps:
            longest_sleep = max(longest_sleep, t - sleeps.pop(tid))
        if handler is not None:
            if tid == handler:
                if e == 'syscalls:sys_enter_fdatasync':
                    marks.setdefault('sync', t)
                if e == 'syscalls:sys_exit_fdatasync':
                    marks.setdefault('synced', t)
                if e == 'syscalls:sys_enter_sendmsg':
                    marks.setdefault('answer', t)
            if e == 'syscalls:sys_exit_vfork' and 'spawn' not in marks:
                marks['spawn'] = t
            if e == 'sched:sched_wakeup' and (' pid=%s ' % handler) in rest:
                ready_since = t
            if e == 'sched:sched_switch' and ('prev_pid=%s ' % handler) in rest and \
                    'prev_state=R' in rest:
                ready_since = t
            if e == 'sched:sched_switch' and ('next_pid=%s ' % handler) in rest and \
                    ready_since is not None:
                waits.append((ready_since, t))
                ready_since = None
        if 'answer' in marks and is_bench(comm) and e == 'syscalls:sys_enter_sendto':
            if 'len: 0x000000b3' in rest or 'len: 0x000000b4' in rest:
                status_calls += 1
            if 'len: 0x000000c0' in rest:
                marks['session'] = t
        if 'session' in marks and is_bench(comm) and e == 'syscalls:sys_exit_recvfrom':
            marks['ready'] = t
            break
    if not all(k in marks for k in ('request', 'spawn', 'sync', 'synced', 'answer', 'ready')):
        return None

    def waited(a, b):
        return sum(max(0.0, min(y, b) - max(x, a)) for x, y in waits)

    us = 1e6
    m = marks
    return {
        'total': (m['ready'] - t0) * us,
        'to handler': (m['request'] - t0) * us,
        'to spawn': (m['spawn'] - m['request']) * us,
        'spawn to sync': (m['sync'] - m['spawn']) * us,
        '(no core)': waited(m['spawn'], m['sync']) * us,
        'fdatasync': (m['synced'] - m['sync']) * us,
        'to answer': (m['answer'] - m['synced']) * us,
        '(no core) ': waited(m['synced'], m['answer']) * us,
        'to READY': (m['ready'] - m['answer']) * us,
        'status calls': status_calls,
        'longest timer sleep': longest_sleep * us,
    }


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: start_trace.py PERF_SCRIPT_OUTPUT')
    ev = events(sys.argv[1])
    rows = [r for r in (measure(ev, i) for i in starts(ev)) if r]
    if not rows:
        sys.exit('no start found in the trace')
    keys = list(rows[0])
    print(' '.join('%13s' % k for k in keys))
    for r in rows:
        print(' '.join('%13.0f' % r[k] for k in keys))
    print(' '.join('%13.0f' % statistics.median(r[k] for r in rows) for k in keys), '(medians)')


if __name__ == '__main__':
    main()
