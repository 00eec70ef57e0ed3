"""The release's signatures: every one made with the keys of SIGNING_KEY and dated at the commit.

A signature dates itself, so signing at the time of the signing would give other bytes at
each release of the same commit. Dated at the commit (SOURCE_DATE_EPOCH), as every file of
the release is, and made with a deterministic algorithm (Ed25519 and RSA sign the same bytes
the same way), the same commit and key give the same signatures too. That asks of the key
that it was made before the commit, or gpg, apt and dnf would see a signature older than its
key. And the release's users' clients must take the key for as long as a release is
supported: Debian 13's apt (sqv) refuses a key bound with SHA-1, and Debian 12's (gpgv) a
signature by a key that has expired since. A key that either would refuse is refused here,
before anything is signed.

SIGNING_KEY may name several keys ("K1 K2"), as a key's rotation asks: what apt and dnf
check (InRelease, Release.gpg, repomd.xml.asc) and what a user checks (SHA256SUMS.asc, the
source's signature) is signed by every one of them, and each client takes it with any one
it trusts. What the others check, whose every signature must be good, is signed by the
first alone: each RPM (rpm), and each Arch package and Arch's database (pacman fails on a
signature by a key it lacks, so a second signature there would stop every user who has
not the new key yet).
"""
import os
import shutil
import time

from tools import ToolError, run

KEY_FILE = "stillclock.asc"
# The same key unarmoured: Debian 12's gpgv reads no other keyring, and a minimal Debian 12 has
# no gpg to dearmour the other.
KEYRING_FILE = "stillclock.gpg"
# How long a release is supported: its key must be good for at least this long.
SUPPORT_DAYS = 365
# The digests (OpenPGP's numbers) that Debian 13's policy refuses in a key's self-signatures.
REFUSED_DIGESTS = {"1": "MD5", "2": "SHA-1", "3": "RIPEMD-160"}
DAY = 86400


def day(seconds):
    return time.strftime('%Y-%m-%d', time.gmtime(seconds))


class SigningKey:
    """One key of SIGNING_KEY, taken only where its users' clients would take what it signs."""

    def __init__(self, key, epoch):
        self.key, self.epoch = key, int(epoch)
        self.secret = self.listed("--list-secret-keys")
        self.check_key_predates_the_commit()
        self.check_key_lasts()
        self.check_self_signature_digests()

    def fingerprint(self):
        return next(fields[9] for fields in self.secret if fields[0] == "fpr")

    def listed(self, what):
        """The key's records in gpg's colon listing (WHAT: --list-secret-keys, --list-sigs), as
        lists of fields: field 2 is the validity (r: revoked, e: expired), 5 the key ID, 6
        the creation time, 7 the expiry, 11 a signature's class, 12 the capabilities (a lower
        case s: the key's own ability to sign), 16 a signature's digest."""
        listed = run(["gpg", "--batch", "--with-colons", what, self.key], f"gpg has no secret key {self.key}")
        return [line.split(":") for line in listed.splitlines()]

    def signing_keys(self):
        """(created, expires or 0) of each part of the key that can sign: the primary key or
        a subkey, revoked ones left out."""
        return [(int(fields[5]), int(fields[6] or 0)) for fields in self.secret
                if fields[0] in ("sec", "ssb") and "s" in fields[11] and fields[1] != "r"]

    def check_key_predates_the_commit(self):
        """Raises unless KEY has a key that can sign (its primary key or a subkey) made before
        the commit: dated at the commit, gpg signs with one that existed then."""
        signing = self.signing_keys()
        if not signing:
            raise ToolError(f"the key {self.key} has no key that can sign (none with gpg's s capability): "
                            "name a signing key in SIGNING_KEY")
        first = min(created for created, _ in signing)
        if first > self.epoch:
            raise ToolError(f"the key {self.key} was made after the commit ({day(first)}), and the release's "
                            "signatures are dated at the commit: sign with a key older than the commit")

    def check_key_lasts(self):
        """Raises where the primary key, or a part that gpg may sign with at the commit,
        expires within a release's support, or has expired."""
        primary = [int(fields[6] or 0) for fields in self.secret if fields[0] == "sec"]
        usable = [expires for created, expires in self.signing_keys()
                  if created <= self.epoch and (not expires or expires > self.epoch)]
        ending = [expires for expires in primary + usable if expires]
        if not ending:
            return
        soonest, now = min(ending), time.time()
        if soonest < now + SUPPORT_DAYS * DAY:
            when = f"expired on {day(soonest)}" if soonest <= now else f"expires on {day(soonest)}"
            raise ToolError(f"the key {self.key} {when}, within the {SUPPORT_DAYS} days that a release is "
                            "supported, and Debian 12's apt refuses what an expired key signed (EXPKEYSIG): "
                            f"extend it (gpg --quick-set-expire {self.key} 2y, and its subkeys) or sign with another")

    def check_self_signature_digests(self):
        """Raises where the newest self-signature of one of the key's user IDs or signing
        subkeys is made with a digest that Debian 13's apt refuses."""
        records = self.listed("--list-sigs")
        keyid = next(fields[4] for fields in records if fields[0] == "pub")
        newest, bound = {}, None
        for fields in records:
            if fields[0] == "uid":
                bound = fields[9]
            elif fields[0] == "sub":
                # An encryption subkey signs nothing of the release's.
                bound = f"its signing subkey {fields[4]}" if "s" in fields[11] else None
            elif fields[0] == "sig" and bound and fields[4] == keyid and fields[10][:2] in ("10", "11", "12", "13", "18"):
                if bound not in newest or int(fields[5]) >= int(newest[bound][5]):
                    newest[bound] = fields
        for bound, signature in newest.items():
            digest = REFUSED_DIGESTS.get(signature[15])
            if digest:
                raise ToolError(f"the key {self.key} binds {bound} with {digest}, which Debian 13's apt refuses: "
                                "sign with a key whose self-signatures use SHA-256 or stronger")


class Signer:
    def __init__(self, keys, epoch):
        """KEYS: SIGNING_KEY's keys, the first of them first."""
        if not keys:
            raise ToolError("SIGNING_KEY names no key")
        self.keys = [SigningKey(key, epoch) for key in keys]
        self.first = self.keys[0].key
        # What every gpg that signs is told, rpmsign's too: no questions, and the commit's time.
        self.dated = ["--batch", "--no-tty", "--faked-system-time", f"{int(epoch)}!"]

    def gpg(self, by_every_key):
        users = [key.key for key in self.keys] if by_every_key else [self.first]
        return ["gpg", *self.dated, "--yes", *(option for user in users for option in ("--local-user", user))]

    def detached(self, path, armor=True, suffix=None, by_every_key=True):
        """PATH's detached signature beside it: PATH.asc (armoured) or PATH.sig, by every key
        (or the first alone); its path."""
        signature = path + (suffix or (".asc" if armor else ".sig"))
        run([*self.gpg(by_every_key), *(["--armor"] if armor else []), "--detach-sign", "--output", signature, path],
            f"gpg could not sign {os.path.basename(path)}")
        return signature

    def clearsigned(self, path, signed):
        run([*self.gpg(True), "--clearsign", "--output", signed, path], f"gpg could not sign {os.path.basename(path)}")

    def public_key(self, path, armor=True):
        """Every key, in one file."""
        run(["gpg", "--batch", *(["--armor"] if armor else []), "--export", "--output", path,
             *(key.key for key in self.keys)], "gpg could not export the keys " + " ".join(key.key for key in self.keys))

    def fingerprints(self):
        return [key.fingerprint() for key in self.keys]

    def rpm(self, path):
        """The RPM at PATH signed in place by the first key, as rpm and dnf check it (gpgcheck)."""
        run(["rpmsign", "--addsign", "--define", f"__gpg {shutil.which('gpg') or 'gpg'}", "--define", f"_gpg_name {self.first}",
             "--define", f"_gpg_sign_cmd_extra_args {' '.join(self.dated)}", path],
            f"rpmsign could not sign {os.path.basename(path)}")


def is_signature(name):
    """Whether a release file is a signature, which SHA256SUMS does not list: it is signed
    itself, and a signature is checked with the key, not a checksum."""
    base = os.path.basename(name)
    return base in ("InRelease", "Release.gpg") or (base.endswith((".asc", ".sig")) and base != KEY_FILE)
