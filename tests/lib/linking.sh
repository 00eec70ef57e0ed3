# Which C library a build tree's link takes and what its notices must say of it, sourced by
# the release's tests: the libc.a the link opens, the Debian package whose md5sums list it,
# the glibc source inside that package, its copyright line, and the checks of a notice file.
# The libc.a that a build tree's link of the program opens: its own link command, again,
# with the linker naming every file it opens.
linked_libc_file() {
    (cd "$1" && sh -c "$(cat CMakeFiles/stillclock.dir/link.txt) -Wl,--trace -o $work/traced-link") 2>/dev/null |
        grep '/libc\.a$' | head -n 1 | xargs realpath
}

# The Debian package whose own md5sums list that libc.a, by its content, as "PACKAGE DEB":
# in a sysroot, among the .debs it was unpacked from (DEB is the .deb's path); otherwise
# among the packages that dpkg has installed (DEB is -).
linked_libc_package() {
    file=$(linked_libc_file "$1")
    sum=$(md5sum < "$file" | cut -d' ' -f1)
    root=$(dirname "$file")
    while [ "$root" != / ] && [ ! -d "$root/.stillclock-sysroot" ]; do root=$(dirname "$root"); done
    if [ "$root" != / ]; then
        for deb in "$root"/.stillclock-sysroot/debs/*.deb; do
            if dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./md5sums | grep -qxF "$sum  ${file#"$root"/}"; then
                echo "$(dpkg-deb -f "$deb" Package) $deb"
            fi
        done
    else
        grep -lxF "$sum  ${file#/}" /var/lib/dpkg/info/*.md5sums | sed 's|.*/||; s|\.md5sums$| -|'
    fi
}

# The version of Debian's glibc source inside a package that linked_libc_package found: a
# sysroot's .deb is built from it, and an installed package is it or, as a cross toolchain's
# package, names it in Built-Using.
glibc_of() {
    [ -n "$1" ] || return 0
    package=${1% *} deb=${1#* }
    if [ "$deb" = - ]; then
        dpkg-query -W -f='${source:Package} ${source:Version}\n${Built-Using}\n' "$package"
    else
        printf '%s %s\n' "$(dpkg-deb -f "$deb" Source | cut -d' ' -f1)" "$(dpkg-deb -f "$deb" Version)"
    fi | grep -o '^glibc .*\|glibc (= [^)]*)' | sed 's/^glibc (= \(.*\))$/\1/; s/^glibc //' | tail -n 1
}

# The version of Debian's glibc source inside the libc.a that a build tree's link opens.
linked_glibc() {
    glibc_of "$(linked_libc_package "$1")"
}

# The first line of the copyright file of a package that linked_libc_package found.
first_copyright_line() {
    package=${1% *} deb=${1#* }
    if [ "$deb" = - ]; then
        head -n 1 "/usr/share/doc/${package%%:*}/copyright"
    else
        dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$package/copyright" | head -n 1
    fi
}

# Whether a notice file holds the texts that a binary owes: the first line of the copyright
# file of the package whose libc.a its link takes (given), the LGPL 2.1 and the GCC Runtime
# Library Exception. Names the first one missing.
holds_the_licences() {
    for text in "$2" "Version 2.1, February 1999" "GCC RUNTIME LIBRARY EXCEPTION"; do
        grep -qF -- "$text" "$1" || { echo "'$text'"; return 1; }
    done
}

# Whether a notice file names that glibc as the source inside the binary.
names_glibc() {
    grep -qxF "  Built from the Debian source package: glibc $2" "$1"
}
