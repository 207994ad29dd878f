# Writes the hand-made kavu_encoder_messages seeds (pastes the desktop takes
# at once, late or never, and input held behind them) into the folder named:
# python3 kavu_encoder_messages_seeds.py corpus/kavu_encoder_messages
# The harness's desktop takes a text after take_after[first byte % 8] ms
# (encoder_harness.h): 0-2 within the wait's free allowance, 3-5 later and
# charged in part, 6 after the deadline, 7 never.
import os, struct, sys

def key(down, k, kind=0): return struct.pack('>BBHI', 4, 1 if down else 0, kind, k)
def keys(text): return b''.join(key(d, ord(c)) for c in text for d in (True, False))
def pointer(mask, x, y): return struct.pack('>BBHH', 5, mask, x, y)
def cut(text, flags=0): return struct.pack('>BBHI', 6, flags, 0, len(text)) + text
def request(): return struct.pack('>BBHHHH', 3, 1, 0, 0, 32, 16)
# The cut positions: everything in the last part, or a part each.
WHOLE = bytes([0, 0])

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {
    # taken at once, 3 ms late, and never: keys behind each
    'paste_taken_at_once_late_never': WHOLE + cut(b'\x00now') + keys('ab') + cut(b'\x03late') + keys('cd')
        + cut(b'\x07never') + keys('ef') + pointer(1, 3, 3) + pointer(0, 3, 3),
    # never taken, round after round, with pictures asked for: the budget
    # is spent and later keys go on without waiting
    'pastes_never_taken_spend_the_budget': WHOLE + b''.join(cut(b'\x07x%d' % i) + keys('v') + request() for i in range(40)),
    # a paste never taken, then pastes and keys in three parts that arrive
    # while the input is held
    'input_arrives_while_held': bytes([40, 60]) + cut(b'\x07held') + keys('abcdefgh') + cut(b'\x05more')
        + keys('ijkl') + pointer(1, 5, 5) + cut(b'\x00done') + keys('mn'),
    # more keys behind a text never taken than one task hands on
    'long_hand_on': WHOLE + cut(b'\x07long') + keys('abcdefghijklmnopqrst' * 10) + pointer(1, 7, 7) + pointer(0, 7, 7),
    # taken in time, round after round: every key waits, nothing is spent
    'pastes_taken_in_time_keep_the_budget': WHOLE + b''.join(cut(bytes([i % 3]) + b'in time') + keys('v')
        for i in range(24)),
    # taken late: each charged beyond the allowance until the budget is too
    # small to wait on, then keys go on; a picture between lets it grow back
    'pastes_taken_late_spend_the_budget_in_part': WHOLE + b''.join(cut(bytes([3 + i % 3]) + b'late') + keys('v')
        for i in range(6)) + request() + cut(b'\x00again') + keys('w'),
    # taken after the deadline, then at once
    'paste_taken_after_the_deadline': WHOLE + cut(b'\x06after') + keys('ab') + cut(b'\x00now') + keys('cd'),
    # more keys and clicks behind a late text than one task hands on, part
    # of them arriving while the first are held
    'long_hand_on_in_parts': bytes([30, 200]) + cut(b'\x05long') + keys('abcdefghijklmnopqrstuvwxyz' * 6)
        + pointer(1, 9, 9) + pointer(0, 9, 9) + cut(b'\x01next') + keys('xyz'),
}
for name, data in seeds.items():
    open(os.path.join(out, name), 'wb').write(data)
