# Sourced by the tests that serve packages of their own to apt: an archive's indexes, laid out
# as Debian's are, over the .debs and source packages in a folder.

# archive_index DIR ARCH...: DIR/dists/test, one Packages file for each ARCH (with the _all
# packages), so that apt reads only those of the architectures it is told of, a Sources file
# and a Release; and DIR.sources, a sources list that apt takes it from, unsigned.
archive_index() {
    index_dir=$1
    shift
    index_dists=$index_dir/dists/test
    for index_arch; do
        mkdir -p "$index_dists/main/binary-$index_arch"
        (cd "$index_dir" && apt-ftparchive --arch "$index_arch" packages .) > "$index_dists/main/binary-$index_arch/Packages" 2>/dev/null
    done
    mkdir -p "$index_dists/main/source"
    (cd "$index_dir" && apt-ftparchive sources .) > "$index_dists/main/source/Sources" 2>/dev/null
    apt-ftparchive -o APT::FTPArchive::Release::Suite=test -o APT::FTPArchive::Release::Codename=test \
        -o APT::FTPArchive::Release::Architectures="$*" -o APT::FTPArchive::Release::Components=main \
        release "$index_dists" > "$index_dir.Release" 2>/dev/null
    mv "$index_dir.Release" "$index_dists/Release"
    printf 'deb [trusted=yes] file:%s test main\ndeb-src [trusted=yes] file:%s test main\n' "$index_dir" "$index_dir" \
        > "$index_dir.sources"
}
