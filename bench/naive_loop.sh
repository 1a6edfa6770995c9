#!/usr/bin/env bash
# The naive alternative the agent is measured against: inotifywait + curl, the
# same three exchanges per file as the agent (status, lookup by key, send), then
# the file and the answer into the archive. It sends a fixed invoice body (it
# does none of the agent's reading, checks or crash-safe writes).
#   naive_loop.sh INBOX ARCHIVE BASE_URL
set -u
inbox=$1 archive=$2 base=$3
invoice='{"invoiceRequest":{"invoiceType":"Normal","transactionType":"Sale","cashier":"bench",'
invoice+='"payment":[{"amount":7.95,"paymentType":"Cash"}],"items":['
invoice+='{"name":"Hljeb bijeli 500g","labels":["Е"],"totalAmount":2.4,"unitPrice":1.2,"quantity":2},'
invoice+='{"name":"Mlijeko 1l","labels":["Е"],"totalAmount":5.55,"unitPrice":1.85,"quantity":3}]}}'
# The watcher writes into a FIFO rather than a pipe, so the loop runs in this
# shell: a SIGTERM ends the watcher, the loop ends, and every program the loop
# ran has been waited for (its CPU time counts to this shell).
fifo=$(mktemp -u)
mkfifo "$fifo"
inotifywait -m -q -e close_write -e moved_to --format '%f' "$inbox" >"$fifo" &
watcher=$!
trap 'kill $watcher' TERM
while IFS= read -r f; do
  [[ $f == *.inp ]] || continue
  key=$(printf "%s\0" "$f" | cat - "$inbox/$f" | sha256sum)
  key=${key:0:32}
  curl -sf -o /dev/null "$base/api/status" || continue
  out="$archive/$f.response.json"
  code=$(curl -s -o "$out" -w '%{http_code}' "$base/api/invoices/request/$key")
  if [[ $code != 200 ]]; then
    curl -sf -X POST -H 'Content-Type: application/json' -H "RequestId: $key" --data-binary "$invoice" \
      -o "$out" "$base/api/invoices" || continue
  fi
  mv "$inbox/$f" "$archive/$f"
done <"$fifo"
wait
rm -f "$fifo"
