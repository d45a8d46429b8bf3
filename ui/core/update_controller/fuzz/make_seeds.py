#!/usr/bin/env python3
"""Writes the generated seeds of the update notice's fuzz target into
ui/core/update_controller/fuzz/notice_corpus (seed-*); inputs libFuzzer found
stay as they are."""
import json
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notice_corpus")

base = {"LatestVer": "3.2.0", "LatestVerCode": 42, "UpgradeVerCode": 40, "ForceUpgradeCode": 30,
        "UpgradeSilenceDay": 3}
full = dict(base, PackageUrl="https://downloads.tarnuvo.example/tarnuvo-3.2.0.deb", PackageSize=52428800,
            PackageSha256="AB" * 32, UpgradeMessage="A new version is ready.",
            ForceUpgradeMessage="This version is no longer supported.",
            UpgradeMessages={"en": "Update now", "zh-Hant": "\u7acb\u5373\u66f4\u65b0", "zh": "\u66f4\u65b0"})
seeds = {
    "minimal": json.dumps(base),
    "full": json.dumps(full, ensure_ascii=False),
    "forced-above-latest": json.dumps(dict(base, ForceUpgradeCode=43, UpgradeVerCode=43)),
    "endless-silence": json.dumps(dict(base, UpgradeSilenceDay=9223372036854775807)),
    "lowest-codes": json.dumps(dict(base, LatestVerCode=-9223372036854775808, ForceUpgradeCode=-9223372036854775808)),
    "code-as-text": json.dumps(dict(base, LatestVerCode="42")),
    "fraction": json.dumps(base).replace("42", "42.5"),
    "exponent": json.dumps(base).replace("42", "4.2e1"),
    "size-as-text": json.dumps(dict(base, PackageSize="1")),
    "messages-not-object": json.dumps(dict(base, UpgradeMessages=["en"])),
    "duplicate-key": json.dumps(base)[:-1] + ', "LatestVerCode": 41}',
    "escapes": json.dumps(dict(base, LatestVer="3.\u0000\U0001F600"), ensure_ascii=True),
    "lone-surrogate": json.dumps(base)[:-1] + ', "UpgradeMessage": "\\ud800"}',
    "nested": "[" * 64 + "]" * 64,
    "not-utf8": json.dumps(base)[:-1] + ', "UpgradeMessage": "\xff"}',
    "dismissal": "42 1790000000",
    "empty": "",
}


def main():
    os.makedirs(here, exist_ok=True)
    for name in os.listdir(here):
        if name.startswith("seed-"):
            os.remove(os.path.join(here, name))
    for name, text in seeds.items():
        data = text.encode("latin-1") if name == "not-utf8" else text.encode("utf-8", "surrogatepass")
        with open(os.path.join(here, "seed-" + name), "wb") as f:
            f.write(data)
    print("seeds written to", here)


if __name__ == "__main__":
    main()
