# Shared by the stand-ins of the system commands the clock runs. They work
# on a sandbox only: $KVET_SANDBOX holds the files and the state of the
# pretend system, $KVET_FAKE_LOG receives one line per call (program and
# arguments joined by "|"), and $KVET_FAKE_FAIL names the steps that fail
# (blank-separated tokens, see each stand-in).
if [ -z "${KVET_SANDBOX:-}" ] || [ ! -d "$KVET_SANDBOX/state" ]; then
    echo "$(basename "$0"): no sandbox" >&2
    exit 98
fi

log_call() {
    local line
    line="$(basename "$0")"
    for a in "$@"; do line="$line|$a"; done
    printf '%s\n' "$line" >> "${KVET_FAKE_LOG:-$KVET_SANDBOX/calls.log}"
}

failing() {
    case " ${KVET_FAKE_FAIL:-} " in *" $1 "*) return 0 ;; esac
    return 1
}

# Never let a path outside the sandbox through.
in_sandbox() {
    for p in "$@"; do
        case "$p" in
            "$KVET_SANDBOX"/*) ;;
            *) echo "$(basename "$0"): refusing $p (outside the sandbox)" >&2; exit 97 ;;
        esac
    done
}
