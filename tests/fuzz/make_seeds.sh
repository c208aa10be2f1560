#!/usr/bin/env bash
# The seeds of a fuzz target that standard tools make (the target's own writers have
# already put theirs into the folder): zip, gzip, openssl enc, Python's json for the
# replies of the online services, and the stand-in analytics service's own replies.
#   make_seeds.sh TARGET SEEDS_FOLDER SOURCE_TREE
set -euo pipefail
target=$1 seeds=$2 tree=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The stand-in services are imported from the source tree, which the build leaves as it is.
export PYTHONDONTWRITEBYTECODE=1

# A few small files of different kinds to pack.
sample_files() {
    mkdir -p "$work/files/data/sub"
    printf 'version=1.0.0.1\nname=Vellmark\n' >"$work/files/data/game.cfg"
    seq 1 400 >"$work/files/data/sub/numbers.txt"
    head -c 3000 /dev/zero >"$work/files/data/zeros.bin"
    : >"$work/files/data/empty.txt"
}

case "$target" in
fuzz_json)
    python3 - "$seeds" <<'PY'
import json, sys
docs = {
    "object": {"a": 1, "b": [1, 2.5, -3e10, True, False, None], "c": {"d": "text \u00e9\u4e2d"}},
    "array": [[], {}, [[[]]], "x" * 40, 2**31, -2**31, 2**63 - 1, 1.0e-300],
    "repeated": {"k": 1, "k2": 2, "k": 3},
    "wide": {str(i): i for i in range(20)},
    "escapes": ["\u0000 nul", "\t\n\"\\/", "\ud83d\ude00"],
}
for name, doc in docs.items():
    with open(f"{sys.argv[1]}/py_{name}.json", "w", encoding="utf-8") as out:
        json.dump(doc, out, ensure_ascii=(name == "escapes"))
PY
    ;;
fuzz_version_reply)
    python3 - "$seeds" <<'PY'
import json, sys
manifest = {"major": 1, "minor": 0, "micro": 0, "hotfix": 1,
            "manifestHash": "0123456789abcdef0123456789abcdef01234567",
            "containerChecksum": "89abcdef", "downloadHosts": "https://127.0.0.1:8443"}
replies = {
    "full": {"body": {"manifest": manifest}},
    "strings": {"body": {"manifest": dict(manifest, major="2", minor="-1")}},
    "meta": {"body": {"manifest": {"major": 1}}, "meta-data": {"time": 5}},
    "errors": {"error": ["Unknown branch", "Try later"]},
    "nobody": {"reply_body": 1},
}
for name, reply in replies.items():
    with open(f"{sys.argv[1]}/py_{name}.json", "w") as out:
        json.dump(reply, out)
PY
    ;;
fuzz_zip)
    sample_files
    (cd "$work/files" && zip -q -r -X "$seeds/zip_deflated.zip" data)
    (cd "$work/files" && zip -q -r -X -0 "$seeds/zip_stored.zip" data)
    (cd "$work/files" && echo "a comment" | zip -q -X -z "$seeds/zip_comment.zip" data/game.cfg)
    # Bytes in front of the archive: the lenient reader allows for them.
    printf 'loader stub\n' | cat - "$seeds/zip_stored.zip" >"$seeds/zip_prefixed.zip"
    ;;
fuzz_gzip)
    sample_files
    gzip -c -n "$work/files/data/game.cfg" >"$seeds/gzip_plain.gz"
    gzip -c "$work/files/data/sub/numbers.txt" >"$seeds/gzip_named.gz"
    gzip -c -n -1 "$work/files/data/zeros.bin" >"$seeds/gzip_zeros.gz"
    gzip -c -n "$work/files/data/empty.txt" >"$seeds/gzip_empty.gz"
    ;;
fuzz_decrypt)
    sample_files
    # The download hosts' form: a 16-byte IV, then AES-128-CBC of the gzip file.
    key=5c09de21b6fe93c0d842e95bc130a6d7
    iv=000102030405060708090a0b0c0d0e0f
    for file in game.cfg zeros.bin empty.txt; do
        gzip -c -n "$work/files/data/$file" >"$work/$file.gz"
        { python3 -c "import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))" "$iv"
          openssl enc -aes-128-cbc -K "$key" -iv "$iv" -in "$work/$file.gz"; } >"$seeds/openssl_$file.enc"
    done
    ;;
fuzz_channel)
    python3 "$tree/tools/make_channels.py" cn_prod_vantu "$seeds/channel_vantu.ini"
    python3 "$tree/tools/make_channels.py" cn_prod_Pelto "$seeds/channel_pelto.ini"
    python3 "$tree/tools/make_channels.py" --text '{"channel": 5, "other": [1, 2]}' "$seeds/channel_number.ini"
    python3 "$tree/tools/make_channels.py" --text '/* note */ {"channel": "cn_test" // why
}' "$seeds/channel_comments.ini"
    ;;
fuzz_http_reply)
    # The replies of the stand-in analytics service, built by the service itself.
    python3 - "$seeds" "$tree/tests/servers" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from analytics_service import Service
service = Service({}, None, None)
replies = {
    "length": {"body": "ok"},
    "keep_alive": {"keep_alive": True, "headers": [["Content-Type", "text/plain"]], "body": "1"},
    "chunked": {"chunks": ["ab", "cde", "f" * 40]},
    "until_close": {"length": "none", "body": "runs to the close"},
    "no_content": {"status": 204, "reason": "No Content", "length": "none", "body": ""},
    "not_found": {"status": 404, "reason": "Not Found", "headers": [["X-Reason", "none"]], "body": "gone"},
    "length_beyond": {"length": "4294967296", "body": "x"},
    "strategy": {"strategy_plain": "0001000200030004 strategy fields"},
    "device_config": {"device_config": {"plain": '{"report": 1}', "time": 1700000000}},
}
for name, reply in replies.items():
    data, _ = service.build(reply)
    with open(f"{sys.argv[1]}/service_{name}.http", "wb") as out:
        out.write(data)
PY
    ;;
fuzz_strategy_reply)
    # Strategy replies enciphered with openssl enc by the stand-in service's own function,
    # under the built-in key text.
    python3 - "$seeds" "$tree/tests/servers" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from analytics_service import DEFAULT_STRATEGY_KEY, encipher_strategy
plains = {"one_byte": "1", "one_block": "0123456789abcdef", "fields": "0001000200030004 strategy fields",
          "utf8": "strat\u00e9gie " * 5,
          # A strategy text that reads: two address sections, five empty sections, the
          # keep-alive limit and five more numbers, four empty sections, the switch.
          "strategy": "01" "09" "127.0.0.1" "01" "07" "1.2.3.4" + "00" * 5 + "00030" "00001" "00002" "00003"
                      "00004" "00005" + "0000" * 4 + "1"}
for name, plain in plains.items():
    with open(f"{sys.argv[1]}/openssl_{name}.txt", "w") as out:
        out.write(encipher_strategy(plain, DEFAULT_STRATEGY_KEY))
PY
    ;;
esac
