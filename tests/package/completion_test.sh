#!/usr/bin/env bash
# The bash completion of corvanectl against the real program: commands and
# options from its help texts, TTY names from a private table, trusted
# certificates from a private trust store, file and value arguments.
#   completion_test.sh COMPLETION-SCRIPT CORVANECTL-DIR
set -o pipefail
[ -r /usr/share/bash-completion/bash_completion ] || { echo "SKIPPED: bash-completion is not installed"; exit 77; }
script=$1
export PATH="$(realpath "$2"):$PATH"
work=$(mktemp -d /tmp/cvcomp.XXXXXX)
trap 'rm -rf "$work"' EXIT
export CORVANE_HOME=$work/home CORVANE_DEV_DIR=$work/dev
mkdir -p "$CORVANE_HOME" "$CORVANE_DEV_DIR" "$work/files/sub"
printf '# header\nttys005\t127.0.0.5\t950\t0\nttys007\t127.0.0.7\t950\t1\n' >"$CORVANE_HOME/tolvattyd.cf"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/device.pem" -days 2 \
        -subj /CN=completion-test 2>/dev/null
corvanectl cert trust add "$work/device.pem" --no-restart >/dev/null || { echo "FAILED: cert trust add"; exit 1; }
touch "$work/files/a.pem" "$work/files/b.txt"

source /usr/share/bash-completion/bash_completion
source "$script"

# The sorted candidates for the line typed so far (the cursor at its end).
complete_line() {
    COMP_LINE=$1
    COMP_POINT=${#1}
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _corvanectl corvanectl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "
}

cd "$work/files"
failed=0
while IFS='|' read -r line expected; do
    got=$(complete_line "$line")
    if [ "$got" != "$expected" ]; then
        echo "FAILED: '$line' completes to '$got', expected '$expected'"
        failed=1
    fi
done <<'CASES'
corvanectl |add attach cert list remove search set start stop
corvanectl ce|cert
corvanectl --v|--version
corvanectl cert |export regenerate show trust
corvanectl cert trust |add list remove
corvanectl cert trust remove |device.pem
corvanectl cert trust add |a.pem sub
corvanectl cert export |sub
corvanectl remove |ttys005 ttys007
corvanectl remove ttys005 |ttys005 ttys007
corvanectl set ttys00|ttys005 ttys007
corvanectl add 127.0.0.9 --s|--ssl
corvanectl add 127.0.0.9 --ssl |0 1 2
corvanectl add 127.0.0.9 --port |
corvanectl list --|--help --json
corvanectl search --|--dsci --help --json --secure --timeout
corvanectl start |
CASES
[ $failed -eq 0 ] && echo "corvanectl completion: all cases passed"
exit $failed
