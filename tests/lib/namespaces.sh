# Sourced by the tests that run a command in namespaces of its own (no network, a mount of
# the test's own): as root, or as a plain user mapped to root in a user namespace of its own.

# in_namespaces UNSHARE_OPTION... COMMAND...: COMMAND under unshare with those options.
in_namespaces() {
    if [ "$(id -u)" -eq 0 ]; then unshare "$@"; else unshare --map-root-user "$@"; fi
}
