# An independent reader and writer of the agent's keyfile-encrypted texts, for the tests that
# check ours against it: python3 aes_keyfile_oracle.py encrypt|decrypt KEYFILE IN OUT
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
PREFIX = b"{AES256:keyfile:a}"
mode, keyfile, src, dst = sys.argv[1:5]
key = bytes.fromhex(open(keyfile).read().strip())
data = open(src, "rb").read()
if mode == "decrypt":
    assert data.startswith(PREFIX)
    raw = base64.b64decode(data[len(PREFIX):], validate=True)
    out = AESGCM(key).decrypt(raw[:12], raw[12:], None)
else:
    iv = os.urandom(12)
    out = PREFIX + base64.b64encode(iv + AESGCM(key).encrypt(iv, data, None))
open(dst, "wb").write(out)
