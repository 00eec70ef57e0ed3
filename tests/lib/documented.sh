# Sourced by the tests that take a user's steps out of docs/releasing.md as it writes them,
# so that the steps tested are the steps the docs give. The caller sets fail.

# documented_fetch: the loop that fetches the first install's files ($URL/<name>).
documented_fetch() {
    sed -n '/^for file in .*stillclock-archive-keyring\.deb.*; do$/,/^done$/p' docs/releasing.md | grep . ||
        fail "docs/releasing.md has no loop that fetches the first install's files"
}

# documented_check DEBIAN: the one signature check that docs/releasing.md gives for Debian
# DEBIAN (12 or 13).
documented_check() {
    checks=$(sed -n "s/^\(\(sqv\|gpgv\) --keyring [^#]*[^ #]\) *# Debian $1\b.*/\1/p" docs/releasing.md)
    [ "$(echo "$checks" | grep -c .)" -eq 1 ] || fail "docs/releasing.md has no one signature check for Debian $1"
    echo "$checks"
}

# documented_install FAMILY: the first sh block after the paragraph that begins **FAMILY**
# (apt, dnf, pacman): how its keyring package and stillclock are installed.
documented_install() {
    awk -v start="**$1**" 'index($0, start) == 1 { found = 1; next }
        found && /^```sh$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside { print }' docs/releasing.md | grep . || fail "docs/releasing.md gives no steps for $1"
}

# documented_recovery FAMILY: the line that installs FAMILY's keyring package again, where a
# machine missed the release that brought a new key.
documented_recovery() {
    sed -n "s/^\(sudo .*[^ ]\) *# $1\$/\1/p" docs/releasing.md | grep . || fail "docs/releasing.md gives no way back for $1"
}
