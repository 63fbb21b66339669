#!/usr/bin/env python3
"""Writes scenario1.bin and loader_cases.bin: the blobs that loading scenario 1 of db/fixtures.sql
and scenario 1 of db/test_scenarios.sql must give.

Written from the blob format and the fixture rows by hand, independently of the loader, so the
test compares two separate readings of the format. Run it again after changing either scenario."""
import os
import struct

out = bytearray()


def word(v):
    out.extend(struct.pack('<I', v & 0xFFFFFFFF))


def tag(t):
    word(t << 24)


def i32(v):
    out.extend(struct.pack('<i', v))


def f32(v):
    out.extend(struct.pack('<f', v))


def name32(text):
    b = text.encode()[:32]
    out.extend(b + b'\0' * (32 - len(b)))


def T(kind, text):
    b = text.encode()
    padded = (len(b) + 3) // 4 * 4
    word(kind); tag(4); i32(padded); out.extend(b + b' ' * (padded - len(b)))


def N(kind, name): word(kind); tag(1); name32(name)
def C(kind, name): word(kind); tag(2); name32(name)
def CF(kind, name, f): C(kind, name); tag(3); f32(f)
def CT(kind, name, text): C(kind, name); tag(1); name32(text)
def NIF(kind, name, i, f): N(kind, name); tag(3); i32(i); tag(3); f32(f)
def INF(kind, i, name, f): word(kind); tag(3); i32(i); tag(1); name32(name); tag(3); f32(f)
def INFF(kind, i, name, a, b): INF(kind, i, name, a); tag(3); f32(b)
def NF(kind, name, f): N(kind, name); tag(3); f32(f)


SET, ONSET, BOLUS, INFUSION, RESET, CALL, GOTO = (0x09010001 + k for k in range(7))
ACC, INC, ASSIGN = 0x09020001, 0x09020002, 0x09020003
CMP = 0x09000000


def group(text, condition_id, commands):
    T(10 << 24, text); tag(3); i32(condition_id); i32(commands)


def write(name):
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), name), 'wb') as f:
        f.write(out)
    print(name, len(out), 'bytes')
    out.clear()


# db/fixtures.sql, scenario 1. Header: tag 11, 3 states.
tag(11); i32(3)

# State 'Start': 3 groups + 11 events, 3 transitions.
T(8 << 24, 'Start'); i32(3 + 11); i32(3)
group('HR > 100', 2, 4)     # its SAO2 row comes after group 2's rows in the table
tag(6); INF(SET, 1, 'HR', 80.0)
tag(6); NIF(INFUSION, 'Adrenaline', 1, 0.1)
tag(6); NIF(BOLUS, 'Propofol', 0, 2.5)
tag(6); N(RESET, 'SAO2')
group('Apnoea', 1, 3)       # its row without a command is not one
tag(6); T(CALL, 'Call the doctor')
tag(6); INFF(ONSET, 3, 'SBP', 90.0, 30.0)
tag(6); N(RESET, 'RR')
group("O'Brien check", 0, 0)
# events
tag(6); INF(SET, 0, 'HR', 75.0)
tag(6); NIF(INFUSION, 'Adrenaline', 0, 0.05)
tag(6); NIF(BOLUS, 'Propofol', 1, 1.5)
tag(6); C(INC, 'counter')
tag(6); T(CALL, 'Phone')
tag(6); INFF(ONSET, 1, 'SBP', 100.0, 20.0)
tag(6); CF(ACC, 'score', 2.5)
tag(6); CT(ACC, 'note', "it's fine")
tag(6); CF(ASSIGN, 'score2', 3.0)
tag(6); CT(ASSIGN, 'label', 'abcde')
tag(6); CF(ACC, 'total', 4.25)
# transitions
tag(7); tag(5); NF(CMP | 3, 'HR', 120.0); word(0); word(0)
tag(7); tag(5); CF(CMP | 5, 'score', 10.0); T(GOTO, 'Empty'); word(0)
tag(7); tag(5); NF(CMP | 6, 'SPO2', 90.0); word(0); T(GOTO, "Recovery's end")

# State 'Empty': nothing but its name and counts.
T(8 << 24, 'Empty'); i32(0); i32(0)

# State "Recovery's end": 1 group + 1 event, 1 transition.
T(8 << 24, "Recovery's end"); i32(1 + 1); i32(1)
group('Done', 0, 1)
tag(6); INF(SET, 2, 'A_VARIABLE_NAME_OF_FORTY_CHARACTERS_LONG', 1.0)
tag(6); T(CALL, 'A scenario text that is longer than thirty-two bytes')
tag(7); tag(5); NF(CMP | 1, 'RR', 0.0); T(GOTO, 'Start'); T(GOTO, "Recovery's end")
write('scenario1.bin')

# db/test_scenarios.sql, scenario 1: one state, 1 group + 9 events, 2 transitions.
tag(11); i32(1)
T(8 << 24, 'Odd'); i32(1 + 9); i32(2)
group('Unknown command', 5, 2)
tag(6); INF(SET, 0, 'HR', 80.0)
tag(6)                      # command kind 99: nothing after the tag
for kind in (4, 5, 7, 9, 10, 12):
    tag(6)                  # event kinds the loader does not write
tag(6)                      # 13 without a value
tag(6)                      # 13 with form 2
tag(6); CF(ASSIGN, 'assigned', 3.0)
tag(7); tag(5); NF(CMP | 1, 'SPO2', 90.0); word(0); T(GOTO, 'Odd')  # 257: its low byte
tag(7); tag(5); NF(CMP | 127, 'RR', 0.0); word(0); word(0)          # action 3 is no GOTO
write('loader_cases.bin')
