# Writes the hand-made kavu_encoder_messages seeds (pastes the desktop takes
# at once, late or never, and input held behind them) into the folder named:
# python3 kavu_encoder_messages_seeds.py corpus/kavu_encoder_messages
# The harness's desktop takes a text after (first byte % 8) ms, 7: never.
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
}
for name, data in seeds.items():
    open(os.path.join(out, name), 'wb').write(data)
