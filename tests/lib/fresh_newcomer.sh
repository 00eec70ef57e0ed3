# Sourced by tests/fresh/machine_test.sh: a newcomer on a fresh Debian 13, a plain user with sudo
# rights who follows only the README's first screen and what each message says. In a root
# entered as its own / (tests/lib/fresh_root.sh), as that user: make run's hint, followed, leads
# to the stream; sudo make install, then make run and make install again, leave nothing of
# root's in the checkout. Then in a plain chroot of the same root, where the kernel gives no
# user namespace: make check's hint, followed, and make check again, which must end within a
# minute saying why and what works; and root's make check there, which must say the same of
# the mount namespace. Nothing of root's may be left in the checkout after any of it.
# Needs work, name, make_root and run_inside; leaves its messages in the root's home.

NEWCOMER=newcomer
NEWCOMER_HOME=/home/$NEWCOMER

# The user's part in the root entered as its own /: each step as the README and the
# messages have it.
cat > "$work/newcomer-as-user.sh" <<'INSIDE'
set -eu
cd ~/stillclock
if make run > /dev/null 2> ~/hint.log; then echo "make run ran with no compiler on the machine"; exit 1; fi
step=$(sed -n "s/^install them with: \(sudo make [a-z-]*\),.*/\1/p" ~/hint.log)
[ -n "$step" ] || { cat ~/hint.log; echo "make run's message names no next step"; exit 1; }
echo "$step" > ~/step
$step > ~/step.log 2>&1 || { tail -n 20 ~/step.log; echo "$step failed"; exit 1; }
{ make run 2> ~/run.log || true; } | head -c 411 > ~/first-bytes
sudo make install > ~/install.log 2>&1 || { tail -n 20 ~/install.log; echo "sudo make install failed"; exit 1; }
{ make run 2> ~/run-again.log || true; } | head -c 411 > ~/bytes-after-install
make install PREFIX=/usr DESTDIR="$HOME/staged" > ~/staged.log 2>&1 ||
    { tail -n 20 ~/staged.log; echo "make install after sudo make install failed"; exit 1; }
find ~/stillclock ! -user "$(id -un)" > ~/not-mine
INSIDE

# The root's part: the user, with sudo rights, and the checkout in the user's home.
cat > "$work/newcomer.sh" <<INSIDE
set -eu
useradd --create-home --shell /bin/sh $NEWCOMER
echo '$NEWCOMER ALL=(ALL) NOPASSWD: ALL' > /etc/sudoers.d/$NEWCOMER
mv /root/stillclock /root/newcomer-as-user.sh $NEWCOMER_HOME/
chown -R $NEWCOMER: $NEWCOMER_HOME
su $NEWCOMER -c 'cd && sh newcomer-as-user.sh'
INSIDE

# in_chroot ROOT USERSPEC HOME COMMAND: COMMAND in the checkout, in a plain chroot of ROOT,
# as USERSPEC: how a person who only knows chroot enters a root.
in_chroot() {
    unshare --mount --fork sh -euc '
        mount -t proc proc "$1/proc"
        mount --rbind /dev "$1/dev"
        exec chroot --userspec="$2" "$1" env -i HOME="$3" PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
            sh -c "cd $4 && $5"
    ' sh "$1" "$2" "$3" "$NEWCOMER_HOME/stillclock" "$4"
}

# check_ends_saying WHO LOG SECONDS PHRASE...: make check, run as WHO, failed within a
# minute and said each PHRASE.
check_ends_saying() {
    said_by=$1 said_in=$2 ended_in=$3
    shift 3
    [ "$ended_in" -le 60 ] || { cat "$said_in"; fail "$said_by's make check in a chroot took $ended_in s to end"; }
    for phrase in "$@"; do
        grep -qF "$phrase" "$said_in" || { cat "$said_in"; fail "$said_by's make check in a chroot does not say \"$phrase\""; }
    done
}

newcomer() {
    root=$work/newcomer
    make_root trixie "$root" sudo
    cp "$work/newcomer.sh" "$work/newcomer-as-user.sh" "$root/root/"
    run_inside "$root" /root/newcomer.sh || fail "the newcomer's first steps failed in the fresh trixie root"
    home=$root$NEWCOMER_HOME
    [ "$(cat "$home/step")" = "sudo make build-deps" ] || fail "make run's hint is $(cat "$home/step")"
    is_the_stream "$home/first-bytes" || { cat "$home/run.log"; fail "make run after its hint does not write the stream"; }
    is_the_stream "$home/bytes-after-install" ||
        { cat "$home/run-again.log"; fail "make run after sudo make install does not write the stream"; }
    [ ! -s "$home/not-mine" ] || fail "sudo make install left files of root's in the checkout: $(head -n 5 "$home/not-mine")"
    echo "$name: the newcomer's make run, followed by its hint, wrote the stream, and sudo make install left nothing of root's"

    # In a plain chroot: make check's hint, followed, then make check, as the user; then as root.
    uid=$(stat -c %u "$home") gid=$(stat -c %g "$home")
    in_chroot "$root" "$uid:$gid" "$NEWCOMER_HOME" 'make check' > "$home/check-hint.log" 2>&1 &&
        fail "make check ran in a chroot with nothing installed"
    step=$(sed -n "s/^install them with: \(sudo make [a-z-]*\),.*/\1/p" "$home/check-hint.log")
    [ "$step" = "sudo make deps" ] || { cat "$home/check-hint.log"; fail "make check's hint in the chroot is \"$step\""; }
    in_chroot "$root" "$uid:$gid" "$NEWCOMER_HOME" "$step" > "$home/deps.log" 2>&1 ||
        { tail -n 20 "$home/deps.log"; fail "$step failed in the chroot"; }
    for who in user root; do
        spec="$uid:$gid" at=$NEWCOMER_HOME
        [ "$who" = user ] || spec=0:0 at=/root
        began=$(date +%s)
        if in_chroot "$root" "$spec" "$at" 'timeout 300 make check' > "$home/check-$who.log" 2>&1 < /dev/null; then
            fail "the $who's make check passed in a chroot"
        fi
        took=$(( $(date +%s) - began ))
        if [ "$who" = user ]; then
            check_ends_saying "the user" "$home/check-user.log" "$took" "this is a chroot" "no user namespace" \
                "Run make check outside the chroot"
        else
            check_ends_saying root "$home/check-root.log" "$took" "this is a chroot whose / is not a mount point" \
                "mount --bind DIR DIR"
        fi
        echo "$name: the $who's make check in a plain chroot ended in $took s: $(grep -o 'this is a chroot[^,(]*' "$home/check-$who.log" | head -n 1)"
    done
    find "$home/stillclock" ! -uid "$uid" > "$home/not-mine"
    [ ! -s "$home/not-mine" ] || fail "make check in the chroot left files of root's in the checkout: $(head -n 5 "$home/not-mine")"
}
