#!/usr/bin/env python3
"""The SRP-6a login's formulas, written out a second time for the tests.

An independent reading of the login's arithmetic (Python's own big integers and
hashlib, nothing of the C++ code): the 2048-bit group with generator 2, SHA-256,
every number padded to 256 bytes before it is hashed, and the account password
made from the pepper, the user's password and the database salt. The account
stand-in service answers logins with it, and the C++ tests pin golden vectors
that it printed.

As a program it prints the values of one exchange as JSON:

  srp_reference.py USER PASSWORD SALT_HEX DB_SALT A_SECRET_HEX B_SECRET_HEX
"""

import hashlib
import hmac
import json
import sys

N_HEX = (
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
    "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
    "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
    "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73"
)
N = int(N_HEX, 16)
G = 2
PAD = 256
PEPPER = "Gk5%noVyBt_w3mZo-ixD=soLe41j*bYq-!t@DlijuF*eruw!heGObiN?8pupV!?z"


def H(*pieces):
    digest = hashlib.sha256()
    for piece in pieces:
        digest.update(piece)
    return digest.digest()


def P(number):
    return number.to_bytes(PAD, "big")


def as_int(data):
    return int.from_bytes(data, "big")


def hex_bytes(text):
    """Hex text to bytes as the login reads it: an odd length gives its first digit alone."""
    if len(text) % 2:
        text = "0" + text
    return bytes.fromhex(text) if text else b""


def to_hex(data, digits):
    return data.hex().rjust(digits, "0")


def srp_password(password, db_salt):
    return hashlib.sha256((PEPPER + password + db_salt).encode("utf-8")).hexdigest().encode("ascii")


def compute_k():
    return as_int(H(P(N), P(G)))


def compute_x(user, password_bytes, s):
    ucp = H(user.encode("utf-8"), b":", password_bytes)
    return as_int(H(P(s), ucp))


def compute_m(user, s, A, B, K):
    hash_xor = bytes(a ^ b for a, b in zip(H(P(N)), H(P(G))))
    return H(hash_xor, H(user.encode("utf-8")), P(s), P(A), P(B), K)


def compute_hamk(A, M, K):
    return H(P(A), M, K)


class Server:
    """One server exchange: begin with the client's A, then check its proof M."""

    def __init__(self, user, password, A_hex, s_bytes, db_salt, b):
        self.user = user
        self.db_salt = db_salt
        self.s = as_int(s_bytes)
        self.s_bytes = s_bytes
        A = as_int(hex_bytes(A_hex))
        self.B = 0
        self.expected_m = None
        if A % N == 0 or (A.bit_length() + 7) // 8 > PAD:
            return
        x = compute_x(user, srp_password(password, db_salt), self.s)
        v = pow(G, x, N)
        self.B = (compute_k() * v + pow(G, b, N)) % N
        u = as_int(H(P(A), P(self.B)))
        S = pow(A * pow(v, u, N), b, N)
        self.K = H(P(S))
        self.expected_m = compute_m(user, self.s, A, self.B, self.K)
        self.hamk = compute_hamk(A, self.expected_m, self.K)

    def finish(self, M_hex):
        """(HAMK hex, session key hex) when the proof matches, else None."""
        proof = hex_bytes(M_hex)
        if self.expected_m is None or not hmac.compare_digest(proof, self.expected_m):
            return None
        return to_hex(self.hamk, 64), self.K.hex()


def exchange(user, password, s_hex, db_salt, a_hex, b_hex):
    """Every value of one exchange with fixed secrets, as the client and server see them."""
    client_user = user.lower()
    a = as_int(hex_bytes(a_hex))
    A = pow(G, a, N)
    server = Server(client_user, password, to_hex(P(A), 512), hex_bytes(s_hex), db_salt, as_int(hex_bytes(b_hex)))
    B = server.B
    s = as_int(hex_bytes(s_hex))
    u = as_int(H(P(A), P(B)))
    x = compute_x(client_user, srp_password(password, db_salt), s)
    base = (B - compute_k() * pow(G, x, N)) % N
    S = pow(base, a + u * x, N)
    K = H(P(S))
    M = compute_m(client_user, s, A, B, K)
    return {
        "A": to_hex(A.to_bytes((A.bit_length() + 7) // 8, "big"), 512),
        "B": to_hex(B.to_bytes((B.bit_length() + 7) // 8, "big"), 512),
        "M": to_hex(M, 64),
        "HAMK": to_hex(compute_hamk(A, M, K), 64),
        "K": K.hex(),
        "k": "%x" % compute_k(),
    }


def main(arguments):
    if len(arguments) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    print(json.dumps(exchange(*arguments), indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
