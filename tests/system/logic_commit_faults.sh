#!/usr/bin/env bash
# A commit whose final rename fails (EIO injected by strace) leaves the old application
# active, loadable and byte-identical, keeps the staged document, and reports failure.
# A later commit without the fault goes through and keeps the old document as backup.
set -euo pipefail
tool="$KIVO_BINARY_DIR/tools/kivo-logic"
command -v strace >/dev/null || { echo "strace is missing"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p Logics/apps Logics/storage
id=00000000-0000-4000-8000-000000000001
app="Logics/apps/$id.wlogic"
cat > "$app" <<JSON
{"version":4,"hash":{"t":0,"h":"","s":true},"file":{"uuid":"$id","version":0,"name":"Old","description":"d",
 "block":[{"id":1,"type":701,"uuid":"00000000-0000-4000-8000-000000000011","constant":{"Type":0,"Input2":1},
 "input":[{"type":"DEC","name":"Input1","block":1,"output":"Output"}]}]}}
JSON
sed 's/"Old"/"New"/' "$app" > "$app.save"
cp "$app" old.copy
cp "$app.save" save.copy

fail() { echo "FAIL: $*"; ls -la Logics/apps; exit 1; }

# The first rename is the atomic write of .tmp, the second puts .tmp in place.
set +e
# LeakSanitizer cannot run under ptrace; a sanitizer build still checks everything else.
ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -o strace.log -e trace=rename,renameat,renameat2,link,linkat -e inject=rename:error=EIO:when=2 \
  "$tool" commit "$app" > out.log 2>&1
rc=$?
set -e
grep -q 'INJECTED' strace.log || fail "the fault was not injected: $(cat strace.log)"
[ "$rc" -eq 1 ] || fail "commit exit status $rc, expected 1: $(cat out.log)"
grep -q 'Rename failed: Input/output error' out.log || fail "no rename failure line: $(cat out.log)"
grep -q 'commit: -5' out.log || fail "commit did not report -5: $(cat out.log)"
cmp -s "$app" old.copy || fail "the active document changed"
cmp -s "$app.save" save.copy || fail "the staged document changed"
[ ! -e "$app.tmp" ] || fail ".tmp was left behind"
ls Logics/apps/*.commit >/dev/null 2>&1 && fail "a backup of a commit that did not happen was left"
"$tool" check "$app" > check.log || fail "the old application does not check: $(cat check.log)"
grep -q '"Old"' "$app" || fail "old name missing"

# Without the fault the same commit succeeds.
"$tool" commit "$app" > out2.log 2>&1 || fail "second commit: $(cat out2.log)"
grep -q '"New"' "$app" || fail "new document not active"
[ ! -e "$app.save" ] || fail ".save not removed"
backup=$(ls Logics/apps/*.commit)
cmp -s "$backup" old.copy || fail "backup differs from the old document"
echo "logic_commit_faults: 1 passed, 0 failed"
