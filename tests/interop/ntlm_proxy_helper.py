#!/usr/bin/env python3
"""An NTLM helper for squid (`auth_param ntlm program`), of the tests' own: it sends a challenge
with a target name and target information as a domain controller's is laid out (squid's own
ntlm_fake_auth sends one Samba refuses), and admits a user only when the NTLMv2 answer was made
with the password in the file its argument names (lines "user password"). What it answered
goes to standard error, which squid writes to its cache.log."""
import base64
import hashlib
import hmac
import os
import struct
import sys
import time

DOMAIN, COMPUTER = "NIMBREL", "PROXY"
DNS_DOMAIN, DNS_COMPUTER = "nimbrel.test", "proxy.nimbrel.test"
FLAGS = (0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000  # unicode, target, NTLM, sign, domain
         | 0x00080000 | 0x00800000 | 0x02000000 | 0x20000000 | 0x80000000)  # ESS, target info, version, 128, 56


def md4(data):
    """MD4 (RFC 1320): OpenSSL 3 leaves it out of hashlib, and NTLM's password hash is MD4."""
    def rotate(x, n):
        return ((x << n) | (x >> (32 - n))) & 0xffffffff
    state = [0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476]
    message = data + b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack("<Q", len(data) * 8)
    for block in range(0, len(message), 64):
        x = struct.unpack("<16I", message[block:block + 64])
        a, b, c, d = state
        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            a = rotate((a + ((b & c) | (~b & d)) + x[k]) & 0xffffffff, s)
            a, b, c, d = d, a, b, c
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            a = rotate((a + ((b & c) | (b & d) | (c & d)) + x[k] + 0x5a827999) & 0xffffffff, s)
            a, b, c, d = d, a, b, c
        for i in range(16):
            k, s = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)[i], (3, 9, 11, 15)[i % 4]
            a = rotate((a + (b ^ c ^ d) + x[k] + 0x6ed9eba1) & 0xffffffff, s)
            a, b, c, d = d, a, b, c
        state = [(v + w) & 0xffffffff for v, w in zip(state, (a, b, c, d))]
    return struct.pack("<4I", *state)


def utf16(text):
    return text.encode("utf-16-le")


def challenge_message(server_challenge, negotiate):
    """The challenge to a negotiate message: the client's wish to sign, seal or exchange keys granted."""
    asked = struct.unpack_from("<I", negotiate, 12)[0] if negotiate[:8] == b"NTLMSSP\0" else 0
    def pair(kind, value):
        return struct.pack("<HH", kind, len(value)) + value
    timestamp = struct.pack("<Q", int((time.time() + 11644473600) * 10_000_000))
    info = (pair(2, utf16(DOMAIN)) + pair(1, utf16(COMPUTER)) + pair(4, utf16(DNS_DOMAIN))
            + pair(3, utf16(DNS_COMPUTER)) + pair(7, timestamp) + pair(0, b""))
    target = utf16(DOMAIN)
    offset = 56
    return (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", len(target), len(target), offset)
            + struct.pack("<I", FLAGS | (asked & (0x10 | 0x20 | 0x40000000))) + server_challenge + b"\0" * 8
            + struct.pack("<HHI", len(info), len(info), offset + len(target))
            + bytes((6, 1, 0, 0, 0, 0, 0, 15)) + target + info)


def field(message, at):
    length, _, offset = struct.unpack_from("<HHI", message, at)
    if offset + length > len(message):
        raise ValueError("a field runs past the message")
    return message[offset:offset + length]


def admitted_user(message, server_challenge, passwords):
    """The user the authenticate message proves, or None."""
    if message[:8] != b"NTLMSSP\0" or struct.unpack_from("<I", message, 8)[0] != 3:
        return None
    answer = field(message, 20)
    domain = field(message, 28).decode("utf-16-le")
    user = field(message, 36).decode("utf-16-le")
    password = passwords.get(user.lower())
    if password is None or len(answer) <= 24:  # unknown user, or an NTLMv1 answer
        return None
    key = hmac.new(hmac.new(md4(utf16(password)), utf16(user.upper() + domain), hashlib.md5).digest(),
                   digestmod=hashlib.md5)
    proof, blob = answer[:16], answer[16:]
    key.update(server_challenge + blob)
    return f"{domain}\\{user}" if hmac.compare_digest(key.digest(), proof) else None


def main(password_file):
    with open(password_file) as file:
        passwords = dict(line.rstrip("\n").split(" ", 1) for line in file if line.strip())
    passwords = {user.lower(): password for user, password in passwords.items()}
    server_challenge = None
    for line in sys.stdin:
        request, _, token = line.strip().partition(" ")
        try:
            message = base64.b64decode(token, validate=True)
            if request == "YR":
                server_challenge = os.urandom(8)
                reply = "TT " + base64.b64encode(challenge_message(server_challenge, message)).decode()
            elif request == "KK" and server_challenge:
                user = admitted_user(message, server_challenge, passwords)
                server_challenge = None
                reply = f"OK user={user}" if user else "ERR message=\"the answer does not prove the password\""
            else:
                reply = "BH message=\"no challenge was sent\""
        except (ValueError, UnicodeDecodeError, struct.error) as error:
            reply = f"BH message=\"{error}\""
        print(f"ntlm_proxy_helper: {request} -> {reply.split(' ')[0]}", file=sys.stderr, flush=True)
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1])
