#!/usr/bin/env bash
# The bash completion of quorvelctl, driven as bash drives it: COMP_WORDS and
# COMP_CWORD set, the function that "complete -p" names called.
#   completion_test.sh QUORVELCTL COMPLETION_FILE
set -uo pipefail
ctl=$1 completion=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# quorvelctl as a user has it: on PATH, with task.ini beside it.
mkdir -p "$work/bin" "$work/cwd/backups"
ln -s "$ctl" "$work/bin/quorvelctl"
header='num	taskName	RunTime1	Bak2Enabled	RunTime2	RunHour	RunMinute	RunMinute2	RunHour2	BakDBName	BakFilePath	ToMailAddr	RarTimeAfter	SendTimeAfter	MailTopic	ServerName	DBName	UserName	Password	CcMailAddr'
task() { printf '%s\t%s\t\tfalse\t\t%s\t30\t0\t0\tsales\t/bak\tops@example.com\t30\t60\tS\tdb1\tmaster\tsa\tpw\t\n' "$1" "$2" "$3"; }
{ echo "$header"; task 1 nightly 20; task 2 '每日 备份' 21; } >"$work/rows.tsv"
{ echo "$header"; task 1 other-list 20; } >"$work/other.tsv"
# Made elsewhere, so that their lock files do not show among the candidates.
mkdir "$work/make"
"$ctl" tasks import "$work/make/tasks.ini" "$work/rows.tsv" >/dev/null || { echo "cannot make a task file" >&2; exit 1; }
"$ctl" tasks import "$work/make/beside.ini" "$work/other.tsv" >/dev/null || exit 1
cp "$work/make/tasks.ini" "$work/make/beside.ini" "$work/cwd/"
touch "$work/cwd/report.xlsx"

export PATH="$work/bin:$PATH"
cd "$work/cwd" || exit 1
# shellcheck disable=SC1090
source "$completion"

registration=$(complete -p quorvelctl) || fail "complete -p knows no quorvelctl"
func=$(sed -n 's/.*-F \([^ ]*\) quorvelctl$/\1/p' <<<"$registration")
[ -n "$func" ] || fail "no completion function in: $registration"

# Completes the words given (the last one is being typed) and prints the
# candidates, one per line, sorted.
candidates() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$func" quorvelctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# line to complete | the candidates expected (";" between them)
cases=(
  "quorvelctl |config;history;mail;run;status;storage;tasks;update"
  "quorvelctl st|status;storage"
  "quorvelctl tasks |add;backups;beside.ini;export;import;remove;report.xlsx;tasks.ini"
  "quorvelctl tasks import tasks.ini |backups;beside.ini;report.xlsx;tasks.ini"
  "quorvelctl config set-p|set-password"
  "quorvelctl config set-password tasks.ini |-;--file"
  "quorvelctl config set-password tasks.ini --file b|backups;beside.ini"
  "quorvelctl run tasks.ini |nightly;每日 备份"
  "quorvelctl run tasks.ini n|nightly"
  "quorvelctl run beside.ini |other-list"
  "quorvelctl run --config beside.ini tasks.ini |nightly;每日 备份"
  "quorvelctl mail --security |auto;none;starttls;tls"
  "quorvelctl mail --attach r|report.xlsx"
  "quorvelctl storage get --to |backups"
  "quorvelctl tasks add tasks.ini --RunH|--RunHour;--RunHour2"
  "quorvelctl history --l|--last"
  "quorvelctl status --p|--prometheus"
  "quorvelctl update |check"
)
for c in "${cases[@]}"; do
  line=${c%%|*}
  want=$(tr ';' '\n' <<<"${c#*|}" | sort)
  # The words of the line; a trailing blank starts an empty word.
  read -r -a words <<<"$line"
  [[ $line == *" " ]] && words+=("")
  got=$(candidates "${words[@]}")
  # Commands always include the help switches; compare the rest.
  got=$(grep -v '^--help$\|^--version$' <<<"$got" || true)
  [ "$got" = "$want" ] || fail "'$line': got [$(tr '\n' ';' <<<"$got")], want [$(tr '\n' ';' <<<"$want")]"
done

# Task names with no task file on the line come from task.ini beside the
# program.
cp "$work/cwd/beside.ini" "$work/bin/task.ini" 2>/dev/null
rm "$work/bin/quorvelctl" && cp "$ctl" "$work/bin/quorvelctl"
got=$(candidates quorvelctl history "")
[ "$got" = other-list ] || fail "'quorvelctl history ': got [$got], want [other-list]"

[ "$failures" -eq 0 ] || exit 1
echo "completion checks passed"
