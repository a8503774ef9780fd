#!/bin/bash
# The per-pulse benchmark must fail a broken path: run briefly with each breakage of
# qebConvBreak (a constant wrong count, no count on every third pulse, every third blob
# refused), it must exit 1 and report what it found.
# usage: qebPulseBenchJudges.sh netns-wrapper bench break-library
wrap=$1 bench=$2 lib=$3
status=0
check() {  # mode, feedback, what the report must show
  out=$(QEB_BREAK=$1 LD_PRELOAD=$lib "$wrap" "$bench" --pulses=36 --warmup=36 --feedback=$2 2>&1)
  rc=$?
  if [ $rc -eq 77 ]; then echo "$out"; exit 77; fi
  if [ $rc -ne 1 ] || ! grep -Eq "$3" <<<"$out"; then
    echo "qebPulseBenchJudges: with QEB_BREAK=$1 (feedback $2) the bench ended with $rc;" \
         "expected 1 and a report matching: $3"
    echo "$out" | grep -A12 "^qebPulseBench:" || echo "$out" | tail -20
    status=1
  fi
}
check wrong 1 "judged: 0 with the expected count;.* 36 with a wrong count"
check wrong 0 "judged: 0 with the expected count;.* 36 with a wrong count"
check skip 1 "judged: 24 with the expected count;.* 12 without a write"
check refuse 1 "with a wrong count; blobs not taken 12,"
exit $status
