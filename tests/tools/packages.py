"""Debian packages of the tests' own, as small as dpkg-deb makes them."""
import os
import subprocess


def deb(folder, version="1.0-1", **fields):
    """stillclock_VERSION_amd64.deb in FOLDER, whose control holds FIELDS besides its own."""
    root = os.path.join(folder, f"root-{version}")
    os.makedirs(os.path.join(root, "DEBIAN"))
    control = {"Package": "stillclock", "Version": version, "Architecture": "amd64",
               "Maintainer": "t <t@example.org>", **fields, "Description": fields.get("Description", "test")}
    with open(os.path.join(root, "DEBIAN", "control"), "w") as file:
        file.write("".join(f"{name}: {value}\n" for name, value in control.items()))
    path = os.path.join(folder, f"stillclock_{version}_amd64.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, path], check=True, capture_output=True)
    return path
