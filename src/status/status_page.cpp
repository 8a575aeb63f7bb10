// The HTML of the status page.
#include "status/status_page.h"

namespace plx {

namespace {

constexpr std::string_view kPage = R"PLXPAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>plxserver status</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
h1 { font-size: 1.3em; margin: 0 0 .2em 0; }
#server { color: #555; margin-bottom: 1em; }
#error { color: #b00; }
section.net { background: #fff; border: 1px solid #ddd; border-radius: 6px;
  padding: .6em 1em; margin-bottom: 1em; }
section.net h2 { font-size: 1.1em; margin: .2em 0; }
.floor { margin: .3em 0 .6em 0; }
.talking { color: #fff; background: #c62828; border-radius: 4px; padding: 0 .4em; }
.idle { color: #666; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .2em .6em; border-bottom: 1px solid #eee;
  font-size: .92em; }
tr.speaking td { background: #ffebee; font-weight: bold; }
</style>
</head>
<body>
<h1>plxserver status</h1>
<div id="server">Loading&hellip;</div>
<div id="error"></div>
<div id="networks"></div>
<script>
"use strict";
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
function duration(ms) {
  let s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600); s -= h * 3600;
  const m = Math.floor(s / 60); s -= m * 60;
  return (h ? h + "h " : "") + (h || m ? m + "m " : "") + s + "s";
}
function memberRow(m, now, showAddr) {
  const tr = el("tr", m.speaking ? "speaking" : "");
  tr.appendChild(el("td", "callsign", m.callsign));
  tr.appendChild(el("td", "", m.client_type));
  tr.appendChild(el("td", "", m.status + (m.muted ? ", muted" : "")));
  tr.appendChild(el("td", "", m.place));
  tr.appendChild(el("td", "", duration(now - m.connected_since_ms)));
  tr.appendChild(el("td", "", m.description));
  if (showAddr) tr.appendChild(el("td", "", m.address));
  return tr;
}
function network(n, now, showAddr) {
  const s = el("section", "net");
  s.appendChild(el("h2", "name", n.name));
  s.appendChild(el("div", "", n.members + " members, " + n.pending + " joining, mode " +
    n.mode + (n.parrot ? ", parrot" : "")));
  const floor = el("div", "floor");
  if (n.floor) {
    floor.appendChild(el("span", "talking", "talking"));
    floor.appendChild(document.createTextNode(" "));
    floor.appendChild(el("span", "speaker", n.floor.callsign));
    floor.appendChild(document.createTextNode(" for " + duration(now - n.floor.since_ms)));
  } else {
    floor.appendChild(el("span", "idle", n.speech_pause ? "speech pause" : "nobody is talking"));
  }
  s.appendChild(floor);
  const table = el("table");
  const head = el("tr");
  const cols = ["Callsign", "Type", "Status", "Place", "Connected", "Description"];
  if (showAddr) cols.push("Address");
  for (const c of cols) head.appendChild(el("th", "", c));
  table.appendChild(head);
  for (const m of n.member_list) table.appendChild(memberRow(m, now, showAddr));
  s.appendChild(table);
  return s;
}
function render(doc) {
  const now = doc.generated_ms;
  const sv = doc.server;
  document.getElementById("server").textContent = sv.version + " \u2014 up " +
    duration(sv.uptime_s * 1000) + ", " + sv.connections + " connections";
  const box = document.getElementById("networks");
  const fresh = document.createDocumentFragment();
  const showAddr = doc.networks.some(n => n.member_list.some(m => "address" in m));
  for (const n of doc.networks) fresh.appendChild(network(n, now, showAddr));
  box.replaceChildren(fresh);
}
async function refresh() {
  try {
    const r = await fetch("/status.json", {cache: "no-store"});
    if (!r.ok) throw new Error("HTTP " + r.status);
    const doc = await r.json();
    if (doc.ready) render(doc);
    document.getElementById("error").textContent = "";
  } catch (e) {
    document.getElementById("error").textContent = "Status not available: " + e.message;
  }
}
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)PLXPAGE";

} // namespace

std::string_view PLXStatusPageHtml() {
    return kPage;
}

} // namespace plx
