#!/usr/bin/env python3
"""Writes the seed corpora (corpus/<target>/) and keeps them small and valid.

Each seed starts with the control byte(s) its target reads first (see the
target's source). Run from anywhere: python3 fuzz/make_corpus.py
"""
import hashlib
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[]="


def client_id(email: str) -> str:
    digest = hashlib.md5(email.encode()).digest()
    out = ""
    for i in range(0, len(digest), 3):
        chunk = digest[i:i + 3]
        group = chunk[0] << 16 | (chunk[1] << 8 if len(chunk) > 1 else 0) | (
            chunk[2] if len(chunk) > 2 else 0)
        out += ALPHABET[(group >> 18) & 63] + ALPHABET[(group >> 12) & 63]
        out += ALPHABET[(group >> 6) & 63] if len(chunk) > 1 else "="
        out += ALPHABET[group & 63] if len(chunk) > 2 else "="
    body = out[:22]
    crc = 0xADB9
    for ch in body.encode():
        b = ch
        for _ in range(8):
            carry = (b ^ crc) & 1
            crc >>= 1
            b >>= 1
            if carry:
                crc ^= 0xA001
    return body + ALPHABET[(crc >> 8) & 63] + ALPHABET[crc & 63]


def hexlen(n: int) -> str:
    if n < 128:
        return "%02X" % n
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return "%02X" % (128 + len(raw)) + raw.hex().upper()


def field(text: bytes) -> bytes:
    return hexlen(len(text)).encode() + text


ANN = client_id("ann@example.org")
BOB = client_id("bob@example.org").encode()
HEADER = b"# This file was created automaticly.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n"

utf8_part = (b"2" + b"0" + field(b"ann@example.org") + b"1" + field(b"h\xc3\xbcnter2") + b"2" +
             field(b"AB1CD Ann") + b"3" + field(b"PC Only") + b"6" + field(b"Berlin"))
connect = (b"<VX>2014004</VX><EA>ann@example.org</EA><PW>pw</PW><ON>AB1CD Ann</ON>"
           b"<BC>PC Only</BC><CT>Berlin</CT><NN>DE</NN><NT>Main</NT><CL>2</CL>")

SEEDS = {
    "connect_string": [
        b"\x00" + connect + b"\n",
        b"\x01" + connect + b"<CEF>0F9F</CEF><U8TF>" + utf8_part + b"</U8TF>\r\n",
        b"\x01<VX>2010001</VX><EA>bob@example.org</EA><PW></PW><ON>K1X Bob</ON>"
        b"<BC>Crosslink</BC><CT>Z\xfcrich</CT><NN></NN><NT>Caf\xe9</NT><DS>desc</DS>",
        b"\x00" + hexlen(300).encode() + b"x" * 300 + b"05hello",
    ],
    "session": [
        b"\x00\x07P\r\n-\nTX0\r\nRX0\r\nST:1\r\nTM:<MS>hi</MS><ID>" + BOB + b"</ID>\r\n",
        b"\x01\x3fTX1\r\n" + b"\x11" * 325 + b"TX8\r\n" + b"\x22" * 65 + b"RX0\r\nP\r\n",
        b"\x01\x05MC:<IP>" + BOB + b"</IP><TM>60</TM>\r\nUC:<IP>" + BOB + b"</IP>\r\n",
        b"\x02\x10AI:<SMS>Welcome</SMS>\r\nENA:1\r\nTXR:0\r\nAT:<EA>bob@example.org</EA>\r\n"
        b"DA:<IP>" + BOB + b"</IP>\r\nTME:0002hi03h\xc3\xa9\r\nMVU:18" + BOB + b"04Main300\r\n",
        b"\x03\x01XYZ\r\n",
    ],
    "inifile": [
        open(os.path.join(HERE, "..", "examples", "server.ini"), "rb").read(),
        b"\xef\xbb\xbf[Server]\r\nA = 1\r\n\r\n[Manager]\r\nPassword=x\r\n; note\r\nstray\r\n",
    ],
    "networks": [
        b"\x00" + open(os.path.join(HERE, "..", "examples", "networks.cfg"), "rb").read(),
        b"\x00\xef\xbb\xbfCaf\xc3\xa9|CharsetName=WINDOWS-1251; MaxClients=5\r\nNet01\r\n",
        b"\x01MaxClients=50; MaxSpeechTime=60; SpeechPause=500; QuarantineTime=1500; Hidden=Yes",
        b"\x01OwnerEMail=a@b.c,d@e.f; ManagerMode=NOTIFY; ManagersMask=5; AccessInfoMode=ALWAYS;"
        b" ParrotEnable=Yes; ParrotRepeatCount=2; LogClientLevel=4",
        b"\x00Long|ClientSessionMaxTime=644O\r\nLonger|ClientSessionMaxTime=999999999y\r\n",
    ],
    "charset": [
        b"\x00Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x98\x80",
        b"\x03Z\xfcrich \x80\x9f",
        b"\x0b\xc0\xc1\xc2 \xe0\xff",
        bytes([0x11]) + bytes(range(32, 256)),
    ],
    "data_files": [
        b"\x00" + HEADER + b"Alpha|" + ANN.encode() + b"||||||2|u1700000100||||||1||\r\n",
        b"\x01Beta|" + ANN.encode() + b"|4445||||2|u5|4445\r\n",
        b"\x02Alpha|" + ANN.encode() + b"|||||2|20231114221320000\r\n",
        b"\x03Alpha|1|41|\r\nBeta|0|" + "ann@example.org".encode().hex().upper().encode() + b"|\r\n",
        b"\x04Alpha|1|0\r\nBeta|0|1\r\n",
        b"\x05Alpha|41|\r\nBeta||48C3AF\r\n",
        b"\x06" + HEADER + b"Owner|414E4E|\r\n",
    ],
    "command_channel": [
        b"\x00  00X:00 \t",
        b"\x00" + b"00C:" + field(b"Test"),
        b"\x00" + b"00D:" + field(b"Test") + field(b"") + field(ANN.encode()) + b"1",
        b"\x00" + b"00I:" + field(b"Test") + field(b"Hello"),
        b"\x00" + b"00S:" + field(ANN.encode()) + field(b"Test") + field(b"Net01") + b"00",
        b"\x00" + b"00W:" + field(b"log me"),
        b"\x01+OK",
        b"\x01-NOCLIENT",
        b"\x04+12",
        b"\x02" + field(b"Test") + field(b"") + field(b"PARROT") + b"\n1\n80" + b"5" + field(b"DE") +
        b"6" + field(b"Berlin") + b"3" + field(b"2m") + b"2" + field(b"DL1ABC Anna") + b"8" +
        field(b"ID1") + b"4" + field(b"desc") + b"\n0" + field(b"127.0.0.1:5000") + field(b"a@b.c") +
        b"03" + field(b"") + field(b"") + field(b"") + b"0",
    ],
    "plxclient_stream": [
        b"\x00\x00\x01\x00\x02\x02\x00\x01" + b"\x11" * 325 + b"\x81\x01\x00" + b"x" * 65,
        b"\x03\x82" + b"7\r\n\x04" + b"3\r\nI2\r\nhello\r\nA\r\n\x85" + b"3\r\nI3\r\nhi\r\nP\r\n",
        b"\x07\x05" + b"2\r\nTest\r\nNet01\r\n\x89\x92" + b"1F\r\n\x90<AL>OK</AL><NT>Other</NT>\r\n",
        b"\x01\x84\x00\x00" + b"000002\r\n0000-1\r\n0001*81\r\n",
    ],
    # First byte: options (bit 0 approvals with index, bit 1 CR LF lines,
    # bits 2.. what an unknown type is); second: the read size.
    "server_stream": [
        b"\x03\x00\x00\x01\x00\x02\x02\x00\x01" + b"\n" * 325 + b"\x81\x01\x00" + b"x" * 65,
        b"\x02\x07\x03\x00\x00" + b"1\r\n<S>0</S>\r\n\x83\x00\x01" + b"1\r\n00501X\r\n",
        b"\x00\x03\x84\x00\x00" + b"000002\r\n0001+00x\r\n0002-1\r\n\x82" + b"12\r\n",
        b"\x06\x05\x04" + b"3\r\nID\r\na\nb\r\nP\r\n\x05" + b"2\r\nTest\r\nNet01\r\n",
        b"\x0B\x01\x88" + b"2\r\na\r\nb\r\n\x8A" + b"1\r\nn\r\n\x0A" + b"2\r\n1\r\n0\r\n",
        b"\x07\x09\x8E" + b"00501X\r\n\x91" + b"0100501X\r\n\x92" + b"01\r\n\x90<NN>x</NN>\r\n",
        b"\x0A\x02\x7F" + b"ab\r\n\x89\x00",
    ],
}


def main() -> None:
    for target, seeds in SEEDS.items():
        directory = os.path.join(HERE, "corpus", target)
        os.makedirs(directory, exist_ok=True)
        # Only the seeds are rewritten; regression inputs stay.
        for name in os.listdir(directory):
            if name.startswith("seed-"):
                os.remove(os.path.join(directory, name))
        for index, seed in enumerate(seeds):
            with open(os.path.join(directory, "seed-%02d" % index), "wb") as out:
                out.write(seed)


if __name__ == "__main__":
    main()
