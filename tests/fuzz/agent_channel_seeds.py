# Writes the hand-made seeds of the agent channel's and the daemon command's
# harnesses: python3 agent_channel_seeds.py tests/fuzz/corpus
import os, struct, sys

def num(n, signed=False):
    neg = signed and n < 0
    m = -n if neg else n
    body = b''
    while m:
        body += bytes([m & 255])
        m >>= 8
    return body + bytes([len(body) | (0x80 if neg else 0)])
def string(s): return s + num(len(s))
def frame(packet): return struct.pack('<I', len(packet)) + packet

HELLO = frame(string(b'fz') + num(305441708, True) + string(b'hello'))

# The late reader's steps (agent_channel.cpp): op, argument.
def write(b):
    out = b''
    while b:
        out += bytes([0, len(b[:256]) - 1]) + b[:256]
        b = b[256:]
    return out
def run(kib4): return bytes([1, kib4])
def read(kib4): return bytes([2, kib4])
def clock(seconds): return bytes([3, seconds - 1])
def terminate(i): return bytes([4, i])
BYSTANDER = bytes([5, 0])
DISCONNECT = bytes([6, 0])
READ_ALL = bytes([7, 0])
LATE = 0x10 | (1 << 1)  # a late reader; the installed daemon answers this version

late = {
    # runs of 1 MiB to a reader that takes 1 MiB every 20 s, the service
    # looking in (a small run) before each read: each is flushed as it
    # reads, never cut off; the third refused while two wait
    'late_reader_takes_all': write(HELLO) + run(255) * 3 + (clock(20) + run(0) + read(255)) * 4 + run(255) + READ_ALL,
    # no byte taken for the send time-out: cut off, later runs gone
    'late_reader_cut_off': write(HELLO) + run(255) * 2 + clock(31) + write(HELLO) + run(1) + READ_ALL,
    # reads a little, often enough: never cut off
    'late_reader_trickles': write(HELLO) + run(255) * 2 + (clock(25) + read(15)) * 12 + READ_ALL,
    # four other connections of the uid fill the uid's bound: a run of the
    # reader's own empty queue is refused
    'late_reader_uid_total': write(HELLO) + BYSTANDER * 4 + run(255) + run(0) + READ_ALL,
    # a terminate behind queued runs, and one for a run wholly queued
    'late_reader_terminates': write(HELLO) + run(255) * 2 + terminate(1) + terminate(0) + read(63) + READ_ALL,
    # many small runs; a cut by the service itself
    'late_reader_small_runs_disconnect': write(HELLO) + run(0) * 80 + read(0) + DISCONNECT + run(0) + READ_ALL,
    # no greeting: the queue is written all the same, until the greeting's time-out
    'late_reader_no_hello': run(255) * 2 + read(31) + clock(31) + READ_ALL,
}

# a run taken back while queued: its frames never come, and the reader
# does not wait for them
withdrawn = {'late_reader_withdrawn_run': bytes([0x10]) + run(255) * 2 + terminate(1)}

# The acceptor's steps: descriptors left free (3: none taken), connections
# meanwhile (one to four), whether each sends a byte first.
def step(left_free, count, speak=False): return bytes([left_free | (count - 1) << 2 | (16 if speak else 0)])
ACCEPTOR = 0xe0
acceptor = {
    'acceptor_out_of_descriptors': step(0, 1) + step(0, 3, True) + step(1, 2) + step(1, 4, True) + step(2, 4)
                                   + step(3, 1, True),
}

def run_frame(id_, program=b'/p'):
    return frame(num(0) + num(0) + string(program) + string(b'run') + string(id_))
agent = {
    # starts that come after the loop has ended: refused, the service gone
    'agent_late_starts_refused': bytes([0x03]) + run_frame(b'1') + run_frame(b'2', b'/odd'),
    # the service hangs up once it has written: starts refused in the loop
    'agent_service_hangs_up': bytes([0x05]) + run_frame(b'1') + run_frame(b'2') + run_frame(b'3', b'/odd'),
}

root = sys.argv[1]
os.makedirs(os.path.join(root, 'agent_channel'), exist_ok=True)
for name, body in late.items():
    open(os.path.join(root, 'agent_channel', name), 'wb').write(bytes([LATE]) + body)
for name, body in agent.items():
    open(os.path.join(root, 'agent_channel', name), 'wb').write(body)
for name, body in withdrawn.items():
    open(os.path.join(root, 'agent_channel', name), 'wb').write(body)
for name, body in acceptor.items():
    open(os.path.join(root, 'agent_channel', name), 'wb').write(bytes([ACCEPTOR]) + body)

# Several callers (daemon_command.cpp): caller byte 4 | budget << 3, way,
# then the four callers (2 bits each: root, 1001, 1002, 65534).
def callers(*picks): return bytes([sum(p << (2 * i) for i, p in enumerate(picks))])
START = (string(num(1234)) + string(b'a') + string(b'1') + string(b'b') + string(b'2') + num(2) + string(b'cmd') + string(b'pkg')
         + string(b'inst') + string(b'start'))
VERSION = string(b'1,2,3,4,5') + string(b'version')
several = {
    # 1001 floods first; the others each take a line while it waits its turn
    'several_flooder_first': bytes([4 | (4 << 3), 0]) + callers(1, 1, 2, 3) + START,
    'several_alternate': bytes([4 | (2 << 3), 0]) + callers(1, 2, 1, 2) + START,
    'several_with_root': bytes([4 | (1 << 3), 16]) + callers(0, 1, 0, 1) + VERSION,
    'several_spent': bytes([4 | (8 << 3), 8]) + callers(3, 3, 1, 0) + START,
}
os.makedirs(os.path.join(root, 'daemon_command'), exist_ok=True)
for name, body in several.items():
    open(os.path.join(root, 'daemon_command', name), 'wb').write(body)
