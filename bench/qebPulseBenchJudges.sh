#!/bin/bash
# The per-pulse benchmark must fail a broken path: run briefly with each breakage of
# qebConvBreak (a constant wrong count, no count on every third pulse, every third blob
# refused), it must exit 1 and report what it found. With the host's stalls played
# (--stall-every), the pulses the timing layer's timeouts disrupt are set apart and a sound
# path passes; a breakage of the pulses it judges, the first valid one after the disruption
# included, still fails it, and so do invalid patterns that no timeout accounts for.
# usage: qebPulseBenchJudges.sh netns-wrapper bench break-library
wrap=$1 bench=$2 lib=$3
status=0
check() {  # exit status, mode, feedback, bench option, what the report must show...
  local want=$1 mode=$2 feedback=$3 option=$4 pattern
  shift 4
  out=$(QEB_BREAK=$mode LD_PRELOAD=$lib "$wrap" "$bench" --pulses=36 --warmup=36 \
        --feedback=$feedback $option 2>&1)
  rc=$?
  if [ $rc -eq 77 ]; then echo "$out"; exit 77; fi
  for pattern in "$@"; do
    if [ $rc -ne "$want" ] || ! grep -Eq "$pattern" <<<"$out"; then
      echo "qebPulseBenchJudges: with QEB_BREAK=$mode (feedback $feedback) ${option:+$option }the" \
           "bench ended with $rc; expected $want and a report matching: $pattern"
      echo "$out" | grep -A14 "^qebPulseBench:" || echo "$out" | tail -20
      status=1
      break
    fi
  done
}
stalled="set apart: [1-9][0-9]* on the timing layer's invalid .* after the [1-9][0-9]* timeouts"
judged="judged: [0-9]+ with the expected count;"
check 1 wrong 1 "" "judged: 0 with the expected count;.* 36 with a wrong count"
check 1 wrong 0 "" "judged: 0 with the expected count;.* 36 with a wrong count"
check 1 skip 1 "" "judged: 24 with the expected count;.* 12 without a write"
check 1 refuse 1 "" "with a wrong count; blobs not taken 12,"
check 0 none 1 --stall-every=12 "judged: 36 with the expected count;" "$stalled"
check 1 skip 1 --stall-every=12 "judged: 24 with the expected count;.* 12 without a write" \
  "$stalled"
check 1 invalid 1 --stall-every=12 \
  "judged: 24 with the expected count;.* 12 on another pattern than the one due" "$stalled"
check 1 recovery 1 --stall-every=12 "$judged.* [1-9][0-9]* with a wrong count" "$stalled"
exit $status
