"""The release's signatures: every one made with SIGNING_KEY and dated at the commit.

A signature dates itself, so signing at the time of the signing would give other bytes at
each release of the same commit. Dated at the commit (SOURCE_DATE_EPOCH), as every file of
the release is, and made with a deterministic algorithm (Ed25519 and RSA sign the same bytes
the same way), the same commit and key give the same signatures too. That asks one thing of
the key: that it was made before the commit, or gpg, apt and dnf would see a signature older
than its key.
"""
import os
import shutil
import time

from tools import ToolError, run

KEY_FILE = "stillclock.asc"
# The same key unarmoured: Debian 12's gpgv reads no other keyring, and a minimal Debian 12 has
# no gpg to dearmour the other.
KEYRING_FILE = "stillclock.gpg"


class Signer:
    def __init__(self, key, epoch):
        self.key, self.epoch = key, int(epoch)
        # What every gpg that signs is told, rpmsign's too: no questions, and the commit's time.
        self.dated = ["--batch", "--no-tty", "--faked-system-time", f"{self.epoch}!"]
        self.check_key_predates_the_commit()

    def gpg(self):
        return ["gpg", *self.dated, "--yes", "--local-user", self.key]

    def check_key_predates_the_commit(self):
        """Raises unless KEY has a key that can sign (its primary key or a subkey) made before
        the commit: dated at the commit, gpg signs with one that existed then."""
        listed = run(["gpg", "--batch", "--with-colons", "--list-secret-keys", self.key],
                     f"gpg has no secret key {self.key}")
        # Field 2 is the validity (r: revoked, e: expired), 6 the creation time, 12 the
        # capabilities: a lower-case s is the key's own ability to sign.
        signing = [int(fields[5]) for fields in (line.split(":") for line in listed.splitlines())
                   if fields[0] in ("sec", "ssb") and "s" in fields[11] and fields[1] not in ("r", "e")]
        if not signing:
            raise ToolError(f"the key {self.key} has no key that can sign (none with gpg's s capability): "
                            "name a signing key in SIGNING_KEY")
        if min(signing) > self.epoch:
            raise ToolError(f"the key {self.key} was made after the commit "
                            f"({time.strftime('%Y-%m-%d', time.gmtime(min(signing)))}), and the release's "
                            "signatures are dated at the commit: sign with a key older than the commit")

    def detached(self, path, armor=True, suffix=None):
        """PATH's detached signature beside it: PATH.asc (armoured) or PATH.sig; its path."""
        signature = path + (suffix or (".asc" if armor else ".sig"))
        run([*self.gpg(), *(["--armor"] if armor else []), "--detach-sign", "--output", signature, path],
            f"gpg could not sign {os.path.basename(path)}")
        return signature

    def clearsigned(self, path, signed):
        run([*self.gpg(), "--clearsign", "--output", signed, path], f"gpg could not sign {os.path.basename(path)}")

    def public_key(self, path, armor=True):
        run(["gpg", "--batch", *(["--armor"] if armor else []), "--export", "--output", path, self.key],
            f"gpg could not export the key {self.key}")

    def rpm(self, path):
        """The RPM at PATH signed in place, as rpm and dnf check it (gpgcheck)."""
        run(["rpmsign", "--addsign", "--define", f"__gpg {shutil.which('gpg') or 'gpg'}", "--define", f"_gpg_name {self.key}",
             "--define", f"_gpg_sign_cmd_extra_args {' '.join(self.dated)}", path],
            f"rpmsign could not sign {os.path.basename(path)}")


def is_signature(name):
    """Whether a release file is a signature, which SHA256SUMS does not list: it is signed
    itself, and a signature is checked with the key, not a checksum."""
    base = os.path.basename(name)
    return base in ("InRelease", "Release.gpg") or (base.endswith((".asc", ".sig")) and base != KEY_FILE)
