"""The release's signer, in-process, with keys of the test's own: it takes a key only where
a part of it that can sign was made before the commit, whose time every signature carries,
and what it then signs checks; with two keys, what every client checks with any one key it
trusts carries both signatures, and the rest the first key's alone."""
import os
import re
import subprocess
import time
import unittest

from tests.tools.keys import KeyHome, fingerprints_in
from tools import ToolError
from tools.signing import Signer

COMMIT = 1700000000
DAY = 86400


class KeyAgeTest(unittest.TestCase):
    def setUp(self):
        self.keys = KeyHome()
        self.addCleanup(self.keys.close)

    def test_a_key_signs_where_a_part_that_can_sign_was_made_before_the_commit(self):
        # (name, primary made and its usage, subkey made and its usage or None, refused: None
        # where nothing of it can sign)
        cases = [("old", (COMMIT - DAY, "sign"), None, False),
                 ("young", (COMMIT + DAY, "sign"), None, True),
                 # gpg, dated at the commit, signs with the primary key: its subkey is not yet.
                 ("old-young-signing-subkey", (COMMIT - DAY, "sign"), (COMMIT + DAY, "sign"), False),
                 ("certifying-young-signing-subkey", (COMMIT - 2 * DAY, "cert"), (COMMIT + DAY, "sign"), True),
                 ("certifying-old-signing-subkey", (COMMIT - 2 * DAY, "cert"), (COMMIT - DAY, "sign"), False),
                 ("old-encryption-subkey", (COMMIT - 2 * DAY, "cert"), (COMMIT - DAY, "encr"), None)]
        for name, (made, usage), subkey, refused in cases:
            with self.subTest(name):
                fingerprint = self.keys.key(name, made, "ed25519", usage)
                if subkey:
                    self.keys.subkey(fingerprint, subkey[0], "cv25519" if subkey[1] == "encr" else "ed25519", subkey[1])
                if refused is None:
                    with self.assertRaisesRegex(ToolError, f"the key {fingerprint} has no key that can sign"):
                        Signer([fingerprint], COMMIT)
                elif refused:
                    with self.assertRaisesRegex(ToolError, f"the key {fingerprint} was made after the commit "
                                                r"\(2023-11-1[56]\), and the release's signatures are dated at the commit"):
                        Signer([fingerprint], COMMIT)
                else:
                    self.assertIn("Good signature", self.signed_and_checked(Signer([fingerprint], COMMIT)))

    def signed_and_checked(self, signer):
        signed = os.path.join(self.keys.folder.name, "signed")
        with open(signed, "w") as file:
            file.write("signed\n")
        signature = signer.detached(signed)
        checked = subprocess.run(["gpg", "--batch", "--verify", signature, signed], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        return checked.stderr

    def test_a_key_that_its_users_clients_would_refuse_is_refused_by_name(self):
        now = int(time.time())
        # (name, expires, self-signature digest, refusal)
        cases = [("expiring-in-a-month", now + 30 * DAY, None, r"expires on \d{4}-\d\d-\d\d, within the 365 days"),
                 ("expired", COMMIT + 2 * DAY, None, r"expired on 2023-11-16, within the 365 days"),
                 ("sha1-bound", None, "SHA1", "binds sha1-bound <sha1-bound@example.org> with SHA-1, which Debian 13's "
                  "apt refuses"),
                 ("lasting", now + 2 * 365 * DAY, "SHA512", None)]
        for name, expires, digest, refusal in cases:
            with self.subTest(name):
                fingerprint = self.keys.key(name, COMMIT - DAY, expires=expires, digest=digest)
                if refusal:
                    with self.assertRaisesRegex(ToolError, f"the key {fingerprint} {refusal}"):
                        Signer([fingerprint], COMMIT)
                else:
                    Signer([fingerprint], COMMIT)

    def test_a_signing_subkey_that_expires_within_the_support_is_refused(self):
        fingerprint = self.keys.key("expiring-subkey", COMMIT - 2 * DAY, usage="cert")
        expiry = time.strftime("%Y%m%dT%H%M%S", time.gmtime(int(time.time()) + 30 * DAY))
        self.keys.gpg(COMMIT - DAY, "--quick-add-key", fingerprint, "ed25519", "sign", expiry)
        with self.assertRaisesRegex(ToolError, f"the key {fingerprint} expires on "):
            Signer([fingerprint], COMMIT)

    def test_a_key_without_its_secret_is_refused(self):
        with self.assertRaisesRegex(ToolError, "gpg has no secret key 0123456789ABCDEF"):
            Signer(["0123456789ABCDEF"], COMMIT)


class TwoKeysTest(unittest.TestCase):
    """A key's rotation: the old key and the new one sign side by side."""

    def setUp(self):
        self.keys = KeyHome()
        self.addCleanup(self.keys.close)
        self.old = self.keys.key("old", COMMIT - 2 * DAY)
        self.new = self.keys.key("new", COMMIT - DAY)
        self.signed = os.path.join(self.keys.folder.name, "signed")
        with open(self.signed, "w") as file:
            file.write("signed\n")

    def signers(self, signature, signed=None):
        """The fingerprints of the keys whose good signatures SIGNATURE (of SIGNED, where
        detached) holds, as gpg verifies it."""
        status = subprocess.run(["gpg", "--batch", "--status-fd", "1", "--verify", signature,
                                 *([signed] if signed else [])], capture_output=True, text=True).stdout
        return re.findall(r"(?m)^\[GNUPG:\] VALIDSIG (\w+) ", status)

    def keyring_of(self, fingerprint):
        path = os.path.join(self.keys.folder.name, f"{fingerprint}.gpg")
        subprocess.run(["gpg", "--batch", "--export", "--output", path, fingerprint], check=True)
        return path

    def test_what_any_client_checks_is_signed_by_both_and_the_rest_by_the_first(self):
        signer = Signer([self.old, self.new], COMMIT)
        every = signer.detached(self.signed)
        self.assertEqual(self.signers(every, self.signed), [self.old, self.new])
        first = signer.detached(self.signed, suffix=".first", by_every_key=False)
        self.assertEqual(self.signers(first, self.signed), [self.old])
        clearsigned = self.signed + ".clear"
        signer.clearsigned(self.signed, clearsigned)
        self.assertEqual(self.signers(clearsigned), [self.old, self.new])
        # A user who holds either key alone (as sqv and apt take it: one good signature).
        for fingerprint in (self.old, self.new):
            with self.subTest(fingerprint):
                checked = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", self.keyring_of(fingerprint),
                                          every, self.signed], capture_output=True, text=True)
                self.assertIn(f"[GNUPG:] VALIDSIG {fingerprint}", checked.stdout)

    def test_every_key_is_exported_and_each_is_checked(self):
        signer = Signer([self.old, self.new], COMMIT)
        exported = os.path.join(self.keys.folder.name, "keys.gpg")
        signer.public_key(exported, armor=False)
        self.assertEqual(fingerprints_in(exported), [self.old, self.new])
        self.assertEqual(signer.fingerprints(), [self.old, self.new])
        expiring = self.keys.key("expiring", COMMIT - DAY, expires=int(time.time()) + 30 * DAY)
        with self.assertRaisesRegex(ToolError, f"the key {expiring} expires on "):
            Signer([self.old, expiring], COMMIT)

    def test_no_key_is_refused(self):
        with self.assertRaisesRegex(ToolError, "SIGNING_KEY names no key"):
            Signer([], COMMIT)


if __name__ == "__main__":
    unittest.main()
