// The HTML of the status page.
#include "status/status_page.h"

namespace plx {

namespace {

// The page is one raw string literal, so its closing delimiter text must never appear inside it.
// The script polls /status.json every second with caching off. It renders only a document whose
// ready is true. When a fetch fails, it keeps the last rendering and fills the error line. Member
// and floor durations count from the snapshot's generated_ms, not the browser clock. The "updated"
// age uses the browser clock and turns stale above five seconds. The address column appears when
// any member of any network carries an address key.
constexpr std::string_view kPage = R"PLXPAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>plxserver status</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
h1 { font-size: 1.3em; margin: 0 0 .2em 0; }
h2 { font-size: 1.1em; margin: .2em 0; }
#server { color: #555; }
#updated { color: #555; margin-bottom: 1em; }
#updated.stale { color: #b00; font-weight: bold; }
#error { color: #b00; }
section.box, section.net { background: #fff; border: 1px solid #ddd; border-radius: 6px;
  padding: .6em 1em; margin-bottom: 1em; }
.facts { color: #444; margin: .15em 0; font-size: .95em; }
.floor { margin: .3em 0 .6em 0; }
.talking { color: #fff; background: #c62828; border-radius: 4px; padding: 0 .4em; }
.badge { color: #fff; background: #2e7d32; border-radius: 4px; padding: 0 .35em;
  margin-left: .4em; font-size: .85em; font-weight: normal; }
.idle, .none { color: #666; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .2em .6em; border-bottom: 1px solid #eee;
  font-size: .92em; }
tr.speaking td { background: #ffebee; font-weight: bold; }
tr.parrot td { color: #2e7d32; font-style: italic; }
tr.cutoff td.end { color: #b00; font-weight: bold; }
td.online { color: #2e7d32; }
td.offline { color: #b00; }
</style>
</head>
<body>
<h1>plxserver status</h1>
<div id="server">Loading&hellip;</div>
<div id="updated"></div>
<div id="error"></div>
<section class="box"><h2>Last heard</h2><div id="heard"></div></section>
<section class="box"><h2>System managers</h2><div id="managers"></div></section>
<section class="box" id="listen" hidden><h2>Listening</h2><div><span id="listen-network">no network</span>:
<span id="listen-state">not listening</span>, <span id="listen-hz">no sound</span></div></section>
<div id="networks"></div>
<script>
"use strict";
// Every text that comes from the server is set with textContent: it is
// never parsed as markup, whatever a client put into its callsign.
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
function plural(n, one, many) { return n + " " + (n === 1 ? one : many); }
function two(n) { return (n < 10 ? "0" : "") + n; }
function clock(ms) {
  const d = new Date(ms);
  return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
}
function table(cols, rows) {
  const t = el("table");
  const head = el("tr");
  for (const c of cols) head.appendChild(el("th", "", c));
  t.appendChild(head);
  for (const r of rows) t.appendChild(r);
  return t;
}
function callsignCell(callsign, parrot) {
  const td = el("td", "callsign", callsign);
  if (parrot) td.appendChild(el("span", "badge", "parrot"));
  return td;
}
const endWords = {released: "released", speech_limit: "cut off: speech limit",
  muted: "cut off: muted", talk_right: "cut off: talk right withdrawn",
  disconnected: "cut off: disconnected", moved: "cut off: moved"};
function heardRow(h) {
  const tr = el("tr", h.cut_off ? "cutoff" : "");
  tr.appendChild(el("td", "time", clock(h.start_ms)));
  tr.appendChild(callsignCell(h.callsign, h.parrot));
  tr.appendChild(el("td", "network", h.network));
  tr.appendChild(el("td", "", (h.duration_ms / 1000).toFixed(1) + " s"));
  tr.appendChild(el("td", "", h.frames));
  tr.appendChild(el("td", "end", (endWords[h.end] || h.end) + (h.cause ? " (" + h.cause + ")" : "")));
  return tr;
}
function heard(list) {
  if (!list || list.length === 0) return el("div", "none", "nobody has talked yet");
  return table(["Time", "Callsign", "Network", "Duration", "Frames", "Ended"], list.map(heardRow));
}
function managers(list) {
  const rows = list.map(m => {
    const tr = el("tr");
    tr.appendChild(el("td", "", "Manager " + m.index));
    const state = m.configured === false ? "not configured" : m.state;
    tr.appendChild(el("td", m.state, state));
    tr.appendChild(el("td", "", m.configured === false ? "" : m.address + ":" + m.port));
    return tr;
  });
  return table(["Link", "State", "Address"], rows);
}
function memberRow(m, now, showAddr) {
  const tr = el("tr", m.parrot ? "parrot" : (m.speaking ? "speaking" : ""));
  if (m.parrot && m.speaking) tr.className = "parrot speaking";
  tr.appendChild(callsignCell(m.callsign, m.parrot));
  tr.appendChild(el("td", "", m.client_type));
  tr.appendChild(el("td", "", m.status + (m.muted ? ", muted" : "")));
  tr.appendChild(el("td", "", m.place));
  tr.appendChild(el("td", "", duration(now - m.connected_since_ms)));
  tr.appendChild(el("td", "", m.description));
  if (showAddr) tr.appendChild(el("td", "", m.parrot ? "" : m.address));
  return tr;
}
function limitsText(l) {
  return "Limits: up to " + plural(l.max_clients, "member", "members") +
    ", speech " + (l.max_speech_ms ? duration(l.max_speech_ms) : "unlimited") +
    ", pause " + (l.speech_pause_ms ? duration(l.speech_pause_ms) : "none") +
    ", session " + (l.session_max_s ? duration(l.session_max_s * 1000) : "unlimited");
}
function moderationText(m) {
  return "Moderation: " + plural(m.mutes, "mute", "mutes") + ", " +
    plural(m.blocks, "block", "blocks") + ", " +
    plural(m.administrators, "administrator", "administrators") + ", " +
    plural(m.access, "access entry", "access entries");
}
function network(n, now, showAddr) {
  const s = el("section", "net");
  s.appendChild(el("h2", "name", n.name));
  // The parrot is listed but is nobody: it is not counted as a member.
  const people = n.member_list.filter(m => m.place === "visible" && !m.parrot).length;
  const count = el("div", "facts count", plural(people, "member", "members") + ", " +
    n.pending + " joining, mode " + n.mode);
  if (n.parrot) count.appendChild(el("span", "badge", "with the parrot"));
  s.appendChild(count);
  s.appendChild(el("div", "facts limits", limitsText(n.limits)));
  if (n.moderation) s.appendChild(el("div", "facts moderation", moderationText(n.moderation)));
  if (n.transmissions) s.appendChild(el("div", "facts", "Transmissions: " +
    n.transmissions.total + ", " + n.transmissions.cut_off + " cut off, " +
    duration(n.transmissions.airtime_ms) + " on air"));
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
  if (n.listenable) {
    const on = listening !== null && listening.net === n.name;
    const b = el("button", "listen", on ? "Stop listening" : "Listen");
    b.dataset.network = n.name;
    b.addEventListener("click", () => listen(n.name));
    const line = el("div", "facts");
    line.appendChild(b);
    line.appendChild(document.createTextNode(" " + plural(n.listeners, "listener", "listeners")));
    s.appendChild(line);
  }
  const cols = ["Callsign", "Type", "Status", "Place", "Connected", "Description"];
  if (showAddr) cols.push("Address");
  s.appendChild(table(cols, n.member_list.map(m => memberRow(m, now, showAddr))));
  return s;
}
let generatedMs = null;
// The snapshot's age by this browser's clock, kept current every second.
function showAge() {
  const box = document.getElementById("updated");
  if (generatedMs === null) return;
  const age = Math.max(0, Math.round((Date.now() - generatedMs) / 1000));
  box.textContent = "updated " + age + " s ago";
  box.className = age > 5 ? "stale" : "";
}
function render(doc) {
  const now = doc.generated_ms;
  const sv = doc.server;
  document.getElementById("server").textContent = sv.version + " \u2014 up " +
    duration(sv.uptime_s * 1000) + ", " + plural(sv.connections, "connection", "connections");
  generatedMs = now;
  showAge();
  document.getElementById("heard").replaceChildren(heard(doc.last_heard));
  document.getElementById("managers").replaceChildren(managers(sv.managers || []));
  document.getElementById("listen").hidden = !(sv.listen && sv.listen.enabled);
  const fresh = document.createDocumentFragment();
  const showAddr = doc.networks.some(n => n.member_list.some(m => "address" in m));
  for (const n of doc.networks) fresh.appendChild(network(n, now, showAddr));
  document.getElementById("networks").replaceChildren(fresh);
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
// Listening: GET /listen/<network> streams the network's audio as 8 kHz mono
// 16-bit little-endian samples. Each piece is played with the Web Audio API
// right after the one before; after a pause, or when more than a second
// behind, playing starts afresh just ahead of now. An AnalyserNode measures
// the loudest frequency of what is played, shown as text.
let listening = null;
function listenState(net, state) {
  document.getElementById("listen-network").textContent = net === null ? "no network" : net;
  document.getElementById("listen-state").textContent = state;
}
function stopListening() {
  if (listening === null) return;
  const me = listening;
  listening = null;
  me.ctrl.abort();
  clearInterval(me.meter);
  me.ctx.close();
  listenState(null, "not listening");
  document.getElementById("listen-hz").textContent = "no sound";
}
function play(me, bytes) {
  const n = bytes.length / 2;
  const buf = me.ctx.createBuffer(1, n, 8000);
  const ch = buf.getChannelData(0);
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  for (let i = 0; i < n; i++) ch[i] = dv.getInt16(2 * i, true) / 32768;
  const src = me.ctx.createBufferSource();
  src.buffer = buf;
  src.connect(me.analyser);
  const now = me.ctx.currentTime;
  if (me.next < now + 0.02 || me.next > now + 1) me.next = now + 0.15;
  src.start(me.next);
  me.next += buf.duration;
}
function measure(me) {
  const bins = new Float32Array(me.analyser.frequencyBinCount);
  me.analyser.getFloatFrequencyData(bins);
  let best = 1;
  for (let i = 2; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
  const hz = document.getElementById("listen-hz");
  hz.textContent = bins[best] > -70
    ? Math.round(best * me.ctx.sampleRate / me.analyser.fftSize) + " Hz" : "no sound";
}
async function listen(net) {
  const same = listening !== null && listening.net === net;
  stopListening();
  if (same) return;
  const ctx = new AudioContext();
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 8192;
  analyser.smoothingTimeConstant = 0.3;
  analyser.connect(ctx.destination);
  const me = {net: net, ctx: ctx, analyser: analyser, ctrl: new AbortController(), next: 0};
  me.meter = setInterval(() => measure(me), 250);
  listening = me;
  listenState(net, "connecting");
  try {
    const r = await fetch("/listen/" + encodeURIComponent(net),
                          {signal: me.ctrl.signal, cache: "no-store"});
    if (!r.ok) throw new Error((await r.text()).trim() || "HTTP " + r.status);
    if (listening === me) listenState(net, "listening");
    const reader = r.body.getReader();
    let odd = null; // a byte of a sample split between two pieces
    for (;;) {
      const part = await reader.read();
      if (part.done) break;
      let bytes = part.value;
      if (odd !== null) {
        const joined = new Uint8Array(bytes.length + 1);
        joined[0] = odd;
        joined.set(bytes, 1);
        bytes = joined;
        odd = null;
      }
      if (bytes.length % 2 === 1) {
        odd = bytes[bytes.length - 1];
        bytes = bytes.subarray(0, bytes.length - 1);
      }
      if (bytes.length > 0) play(me, bytes);
    }
    if (listening === me) listenState(net, "the stream ended");
  } catch (e) {
    if (listening === me && e.name !== "AbortError") listenState(net, "stopped: " + e.message);
  }
}
refresh();
setInterval(refresh, 1000);
setInterval(showAge, 1000);
</script>
</body>
</html>
)PLXPAGE";

} // namespace

// The returned page plays each 8 kHz piece right after the one before. When the next start time is
// under 20 ms ahead or more than a second ahead, it restarts 150 ms after now; a 160-byte piece is
// 80 samples, 10 ms of sound. An odd trailing byte is held and put in front of the next piece. The
// loudest bin from index 1 up, if above -70 dB, is shown as bin × sampleRate ÷ 8192: bin 171 at
// 48000 Hz gives about 1002 Hz.
std::string_view PLXStatusPageHtml() {
    // kPage has static storage, so the returned view stays valid for the whole program, and
    // nothing is built per call.
    return kPage;
}

} // namespace plx
