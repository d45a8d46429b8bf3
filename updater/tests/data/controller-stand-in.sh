#!/bin/sh
# Stands in for the UI's update controller until it exists: downloads the
# package and its signed manifest over HTTPS, copies the updater into the
# update folder and writes the hand-off there, as the controller does.
# Usage: controller-stand-in.sh <base URL> <CA file> <update folder>
#        <updater> <application> <pid> <build>
set -eu
base=$1 ca=$2 work=$3 updater=$4 app=$5 pid=$6 build=$7

mkdir -p "$work"
curl --silent --show-error --fail --cacert "$ca" -o "$work/Tarnuvo-setup" "$base/Tarnuvo-setup"
curl --silent --show-error --fail --cacert "$ca" -o "$work/package.manifest" "$base/package.manifest"
chmod 0755 "$work/Tarnuvo-setup"
cp "$updater" "$work/tarnuvo-update"

health=$(dirname "$work")/health
printf '%s\n' apply --platform linux --package "$work/Tarnuvo-setup" --app "$app" \
  --wait-pid "$pid" --build "$build" --health "$health" --work "$work" --relaunch true \
  > "$work/handoff.tmp"
mv "$work/handoff.tmp" "$work/handoff"
