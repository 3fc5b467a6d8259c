#!/usr/bin/env bash
# The figures of ln-soak runs (one JSON line each, in the files given) as one
# Markdown table: a line per run and their sum.
set -euo pipefail
jq -s -r '
  def faults: to_entries | map(select(.key | startswith("fault_"))) | map("\(.key[6:]) \(.value)") | join(", ");
  def sumfaults: map(to_entries | map(select(.key | startswith("fault_")))) | add
                 | group_by(.key) | map("\(.[0].key[6:]) \(map(.value) | add)") | join(", ");
  def row: [ (.minutes * 10 | round / 10), .baud, .exchanges, faults, .retries, .giveUps, .outages,
             "\(.lateSetAside // "-") / \(.foreignSetAside // "-")", .writesMade, .writesDone, .writesGivenUp, .misreads, .lostWrites,
             "\(.rssStartKiB / 1024 * 10 | round / 10) / \(.rssEndKiB / 1024 * 10 | round / 10)",
             .maxStepMs, .maxRecoveryMs, (if .ok then "ok" else "FAIL" end) ]
           | map(tostring) | "| " + join(" | ") + " |";
  ( "| minutes | baud | exchanges | faults injected | retries | give-ups | outages | late / foreign replies set aside | writes made | writes done | writes given up | misreads | lost writes | RSS MiB start / end | longest step ms | longest recovery ms | checks |",
    "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    (.[] | row),
    ( . as $r | [ "**\($r | map(.minutes) | add * 10 | round / 10)**", "all",
        ($r | map(.exchanges) | add), ($r | sumfaults), ($r | map(.retries) | add), ($r | map(.giveUps) | add),
        ($r | map(.outages) | add),
        "\($r | map(.lateSetAside // 0) | add) / \($r | map(.foreignSetAside // 0) | add)",
        ($r | map(.writesMade) | add), ($r | map(.writesDone) | add),
        ($r | map(.writesGivenUp) | add), ($r | map(.misreads) | add), ($r | map(.lostWrites) | add),
        "", ($r | map(.maxStepMs) | max), ($r | map(.maxRecoveryMs) | max),
        (if ($r | all(.ok)) then "ok" else "FAIL" end) ] | map(tostring) | "| " + join(" | ") + " |") )
' "$@"
