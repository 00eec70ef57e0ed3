"""OpenPGP keys of the tests' own, in a GNUPGHOME of the test's, each dated as the test asks."""
import os
import re
import subprocess
import tempfile
import time


def fingerprints_in(path):
    """The fingerprints of the keys in the file at PATH, armoured or not, in its order."""
    listed = subprocess.run(["gpg", "--batch", "--with-colons", "--show-keys", path], check=True, capture_output=True,
                            text=True).stdout
    return re.findall(r"(?m)^fpr:+(\w+):$", listed)


class KeyHome:
    """A GNUPGHOME in a temporary folder, set in the environment until close()."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.folder.name, "gnupg")
        os.makedirs(self.home, mode=0o700)
        self.before = os.environ.get("GNUPGHOME")
        os.environ["GNUPGHOME"] = self.home

    def gpg(self, made_at, *args):
        subprocess.run(["gpg", "--batch", "--quiet", "--passphrase", "", "--faked-system-time", f"{made_at}!", *args],
                       check=True, capture_output=True)

    def key(self, name, made_at, algorithm="ed25519", usage="sign", expires=None, digest=None):
        """A primary key of NAME alone, made at MADE_AT (seconds since the epoch), expiring at
        EXPIRES (never where None), its self-signature made with DIGEST (gpg's default where
        None); its fingerprint."""
        expiry = "never" if expires is None else time.strftime("%Y%m%dT%H%M%S", time.gmtime(expires))
        self.gpg(made_at, *(["--cert-digest-algo", digest] if digest else []),
                 "--quick-gen-key", f"{name} <{name}@example.org>", algorithm, usage, expiry)
        listed = subprocess.run(["gpg", "--batch", "--with-colons", "--list-keys", f"{name}@example.org"],
                                check=True, capture_output=True, text=True).stdout
        return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))

    def subkey(self, fingerprint, made_at, algorithm="ed25519", usage="sign"):
        self.gpg(made_at, "--quick-add-key", fingerprint, algorithm, usage, "never")

    def close(self):
        subprocess.run(["gpgconf", "--kill", "all"], capture_output=True)
        if self.before is None:
            os.environ.pop("GNUPGHOME", None)
        else:
            os.environ["GNUPGHOME"] = self.before
        self.folder.cleanup()
