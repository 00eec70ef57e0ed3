# Sourced by the tests that run dnf on Debian, which is no Fedora: there is no system for dnf
# to take glibc and libstdc++ from. The caller sets work and fail.

# dnf_system_repo RPM OUT: a repository in OUT of one package of the test's own that
# provides what RPM requires of the system, standing in for it.
dnf_system_repo() {
    mkdir -p "$work/system/SPECS" "$2"
    { printf 'Name: system-libraries\nVersion: 1\nRelease: 1\nSummary: the system stillclock runs on\nLicense: ISC\nBuildArch: noarch\n'
      rpm -qRp "$1" 2>/dev/null | grep -v '^rpmlib(' | sed 's/^/Provides: /'
      printf '%%description\nThe system.\n%%files\n'; } > "$work/system/SPECS/system.spec"
    rpmbuild -bb --define "_topdir $work/system" "$work/system/SPECS/system.spec" > "$work/system.log" 2>&1 ||
        { cat "$work/system.log"; fail "rpmbuild of the system stand-in failed"; }
    cp "$work"/system/RPMS/noarch/*.rpm "$2/"
    createrepo_c --quiet "$2" || fail "createrepo_c of the system stand-in failed"
}
