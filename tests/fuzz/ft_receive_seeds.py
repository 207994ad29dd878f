# Writes the hand-made ft_receive seeds (the finishing moves and the waiting
# budgets) into the folder named: python3 ft_receive_seeds.py corpus/ft_receive
import sys, os
def u16(n): return bytes([n & 255, n >> 8])
def start(how=0, total=5): return bytes([0, how]) + u16(total)
def header(name_idx, size, how=0): return bytes([1, how]) + u16(size) + bytes([name_idx])
def data(b, how=0): return bytes([11, 0, how, len(b)]) + b
EOT = bytes([10])
def answer(choice, pick=0): return bytes([7, pick, choice])
CANCEL = bytes([8])
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {
 # one file, no conflict: transfer_done asked, answered plainly
 'done_plain': bytes([0x00]) + start() + header(0, 5) + data(b'hello') + EOT + answer(11) + answer(1)*3,
 # two conflicting files: the first replaced, the second's question cancelled: the moves are undone
 'done_replace_then_cancel': bytes([0x40]) + start(total=10) + header(0,5) + data(b'hello') + header(1,5) + data(b'world') + EOT
     + answer(11) + answer(1) + answer(138) + answer(8) + answer(1)*3,
 # both saved under free names, a cancel while the notice is open
 'done_saved_cancel': bytes([0x40]) + start(total=10) + header(0,5) + data(b'hello') + header(1,5) + data(b'world') + EOT
     + answer(11) + answer(1) + answer(11) + answer(11) + CANCEL + answer(1)*3,
 # replace for every conflict
 'done_replace_all': bytes([0x40]) + start(total=10) + header(0,5) + data(b'hello') + header(1,5) + data(b'world') + EOT
     + answer(11) + answer(1) + answer(12) + answer(1)*3,
}
for k, v in seeds.items():
    open(os.path.join(out, k), 'wb').write(v)
def flood(copies_byte, kib=255, how=8): return bytes([9, copies_byte, how, 0, kib])
SWITCH = bytes([240])
more = {
 # the destination cannot be written: the start's question stays open (the
 # queue parked) while more than the queue's limit arrives
 'parked_queue_over_its_limit': bytes([0x20]) + start() + flood(20) + answer(1),
 # both transfers parked at their questions, each just under its own limit:
 # together past the session's
 'parked_pair_over_the_session': bytes([0x20]) + start() + flood(15) + SWITCH + start() + flood(15) + flood(2) + answer(1) + answer(1),
}
for k, v in more.items():
    open(os.path.join(out, k), 'wb').write(v)
more2 = {
 # a resumed part file's data held while the other transfer waits parked at
 # its question, its queue just under its own limit: the first's queue meets
 # the session's limit before its own
 'held_and_parked_over_the_session': bytes([0x70]) + SWITCH + start() + flood(15) + flood(88, kib=1)
     + SWITCH + start(how=0x12) + header(1, 65535) + flood(0, kib=63, how=0x80) + flood(70) + answer(1) + answer(1),
 # as above with 7 MiB held (a header's size in KiB): the session's limit
 # refuses while the transfer's own has room
 'held_mibs_and_parked_over_the_session': bytes([0x70]) + SWITCH + start() + flood(15)
     + SWITCH + start(how=0x12) + header(1, 8000, how=0x80) + flood(7, how=0x80) + flood(40) + answer(1) + answer(1),
}
for k, v in more2.items():
    open(os.path.join(out, k), 'wb').write(v)
def user(kind, name_idx): return bytes([248 + kind, name_idx])
DEEP, Z, T5F = 0xFA, 0xB0, 0xC1  # 250 folders deep, "z", the user's t/t/t/t/t/f
def two(first, second): return start(total=10) + header(first, 5) + data(b'hello') + header(second, 5) + data(b'world') + EOT
more3 = {
 # a tree deeper than the moves keep open, its end beside the user's file
 # saved under a free name; the last conflict cancelled: the folders let go
 # are reached again to take every move back
 'deep_tree_cancelled_at_the_last_conflict': bytes([0x42]) + two(DEEP, Z)
     + answer(11) + answer(1) + answer(8) + answer(1)*3,
 # the same tree taken in whole
 'deep_tree_saved': bytes([0x42]) + two(DEEP, Z) + answer(11) + answer(1) + answer(11) + answer(1)*3,
 # the user's a replaced, then the user removes the received one before the
 # cancel: the user's goes back to its place
 'replaced_entry_removed_then_cancel': bytes([0x40]) + two(0, Z)
     + answer(11) + answer(1) + answer(138) + user(0, 0) + answer(8) + answer(1)*3,
 # as above with a new file of the user's in its place: the old one is kept
 # beside it under a marked name
 'replaced_entry_overwritten_then_cancel': bytes([0x40]) + two(0, Z)
     + answer(11) + answer(1) + answer(138) + user(1, 0) + answer(8) + answer(1)*3,
 # a folder the moves made is swapped for the user's own before the cancel:
 # neither it nor anything below it is taken back
 'made_folder_swapped_then_cancel': bytes([0x42]) + two(0xC3, Z)
     + answer(11) + answer(1) + user(2, 0xC3) + answer(8) + answer(1)*3,
 # the whole destination moved away while the last question is open
 'destination_moved_then_cancel': bytes([0x42]) + two(DEEP, Z)
     + answer(11) + answer(1) + user(3, 0) + answer(8) + answer(1)*3,
 # the answer "open": recorded, nothing started
 'done_open': bytes([0x00]) + start() + header(0, 5) + data(b'hello') + EOT + answer(11) + answer(13) + answer(1)*3,
 # the peer starts 80 sends here: past 64 they are refused
 'peer_sends_past_the_cap': bytes([0x00]) + bytes([253, 79]) + start() + answer(1),
 # on real threads: a step stalls 15 s while 20 MiB of a file arrive, so
 # the delivery waits for room until the disk answers again
 'stalled_step_under_a_flood': bytes([0x80]) + start(total=20655, how=8) + header(0, 20655, how=0x80)
     + bytes([252, 3]) + flood(20, how=0x80)[1:] + answer(11) + answer(1)*3,
 # as above, the disk frozen past the waits' limit: the wait ends, the
 # transfer is refused
 'frozen_step_under_a_flood': bytes([0x80]) + start(total=20655, how=8) + header(0, 20655, how=0x80)
     + bytes([252, 7]) + flood(20, how=0x80)[1:] + answer(11) + answer(1)*3,
 # both transfers stalled while each is flooded in turn, each file whole
 'stalled_pair_under_floods': bytes([0x80]) + start(total=17595, how=8) + header(0, 17595, how=0x80)
     + SWITCH + start(total=17595, how=8) + header(1, 17595, how=0x80)
     + bytes([252, 3]) + flood(17, how=0x80)[1:] + SWITCH + bytes([252, 3]) + flood(17, how=0x80)[1:]
     + answer(1)*4,
}
for k, v in more3.items():
    open(os.path.join(out, k), 'wb').write(v)
