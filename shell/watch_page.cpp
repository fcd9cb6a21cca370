// The watch page: plain HTML, CSS and JavaScript, served from the binary, with nothing
// fetched from anywhere but its own server. It draws what /api/state says (the rows come
// laid out on their time scale) and asks for every change by POST.
#include "shell/watch_server.h"

namespace watch {

// The page reads its token from its own query string and adds it to every API call. follow() keeps
// asking /api/state with since set to the version it holds; each answer replaces state and redraws
// everything. A failed answer or a network error waits one second before the next request. render
// shows a server message only when messageNumber changes. pct clamps times to spanMs and divides
// by at least 1. Checklist cells bucket a score, so 75 becomes s50, and negatives get no colour.
// Details dialogs cascade by 20px over eight positions. While privateDisplay is on, the screenshot
// reloads each second with a timestamp.
const char kWatchPage[] = R"WATCHPAGE(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Talvor Veltrane</title>
<style>
body{font:13px sans-serif;margin:0;color:#111;background:#f4f4f4}
body.small{font-size:9px}
#menubar{display:flex;background:#e8e8e8;border-bottom:1px solid #bbb;padding:2px 4px;gap:2px}
.menu{position:relative}
.menu>button{background:none;border:0;padding:4px 8px;font:inherit;cursor:pointer}
.menu .items{display:none;position:absolute;top:100%;left:0;background:#fff;border:1px solid #999;z-index:5;min-width:220px}
.menu:hover .items,.menu:focus-within .items{display:block}
.items button{display:block;width:100%;text-align:left;background:none;border:0;padding:4px 12px;font:inherit;cursor:pointer}
.items button:disabled{color:#999;cursor:default}
.items button.checked::before{content:"\2713  "}
#bar{display:flex;gap:6px;padding:6px;align-items:center}
#url{flex:1;padding:3px}
#status{padding:0 6px;color:#444}
#tabs{display:flex;gap:2px;padding:0 6px}
#tabs button{border:1px solid #aaa;border-bottom:0;background:#ddd;padding:4px 10px;font:inherit;cursor:pointer}
#tabs button.selected{background:#fff}
#pane{background:#fff;border:1px solid #aaa;margin:0 6px 6px;overflow:auto;height:calc(100vh - 140px)}
.row{display:flex;align-items:center;border-bottom:1px solid #eee;white-space:nowrap}
.row.page{background:#e0e8f8;font-weight:bold}
body.warnings .row.warning{background:#ffeedd}
.row .name{width:340px;overflow:hidden;text-overflow:ellipsis;padding-left:4px;flex:none}
.row .bar{position:relative;flex:1;height:100%}
.seg{position:absolute;top:20%;height:60%}
.seg.dns{background:#007a7a}.seg.connect{background:#ff7a00}.seg.ssl{background:#cc33cc}
.seg.request{background:#00cc00}.seg.download{background:#0066ff}
.lbl{position:absolute;top:0;padding-left:3px;font-size:90%}
.mark{position:absolute;top:0;bottom:0;width:2px}
.mark.dc{background:#00f}.mark.sr{background:#0c0}.mark.dom{background:#f90}
.tick{position:absolute;top:0;font-size:90%}
.cell{flex:1;text-align:center;border-left:1px solid #fff;height:100%}
.s100{background:#8cd98c}.s50{background:#ffe673}.s0{background:#ff8c8c}
#text{white-space:pre-wrap;font:12px monospace;padding:6px;margin:0}
#screen{max-width:480px;border:1px solid #aaa;margin:6px}
.dialog{position:fixed;background:#fff;border:1px solid #666;box-shadow:2px 2px 8px #888;z-index:10;
  width:640px;height:360px;display:flex;flex-direction:column;resize:both;overflow:hidden}
.dialog .title{background:#336;color:#fff;padding:4px 8px;display:flex;justify-content:space-between}
.dialog .dtabs{display:flex;gap:2px;padding:4px}
.dialog .dtabs button.selected{background:#fff;font-weight:bold}
.dialog pre{flex:1;overflow:auto;margin:0 4px 4px;border:1px solid #ccc;padding:4px;white-space:pre-wrap}
#ask,#message,#about{top:30%;left:30%;width:420px;height:auto;padding-bottom:8px}
#ask input{margin:8px;padding:3px}
.buttons{display:flex;gap:6px;justify-content:flex-end;padding:0 8px}
</style></head>
<body>
<div id="menubar">
 <div class="menu"><button>File</button><div class="items">
  <button id="cmd-new" disabled>New</button>
  <button id="cmd-save-load-details" data-result disabled>Save Load Details...</button>
  <button id="cmd-save-optimization-report">Save Optimization Report...</button>
  <button id="cmd-export-waterfall" data-result disabled>Export Waterfall...</button>
  <button id="cmd-export-checklist">Export Checklist...</button>
  <button id="cmd-run-script">Run Script...</button>
 </div></div>
 <div class="menu"><button>View</button><div class="items">
  <button id="cmd-font-small">Font: Small</button>
  <button id="cmd-font-normal" class="checked">Font: Normal</button>
  <button id="cmd-view-warnings">View Warnings</button>
 </div></div>
 <div class="menu"><button>Tools</button><div class="items">
  <button id="cmd-stop" data-result disabled>Stop Measurement</button>
  <button id="cmd-reset" data-result disabled>Clear</button>
 </div></div>
 <div class="menu"><button>Help</button><div class="items">
  <button id="cmd-quick-start">Quick Start Guide</button>
  <button id="cmd-web">Veltrane on the web</button>
  <button id="cmd-about">About</button>
 </div></div>
</div>
<form id="bar"><input id="url" placeholder="http://..." autocomplete="off"><button id="go">Measure</button><span id="status"></span></form>
<div id="tabs"><button id="tab-waterfall" class="selected">Waterfall</button></div>
<div id="pane"><div id="rows"></div><pre id="text" hidden></pre><img id="screen" hidden alt="The browser window"></div>
<div id="ask" class="dialog" hidden><div class="title"><span id="ask-title"></span></div>
 <input id="ask-path" size="50"><div class="buttons"><button id="ask-ok">OK</button><button id="ask-cancel">Cancel</button></div></div>
<div id="message" class="dialog" hidden><div class="title"><span>Talvor Veltrane</span></div>
 <p id="message-text" style="padding:8px"></p><div class="buttons"><button id="message-ok">OK</button></div></div>
<div id="about" class="dialog" hidden><div class="title"><span>About Talvor Veltrane</span></div>
 <p id="about-version" style="padding:8px"></p><div class="buttons"><button id="about-ok">OK</button></div></div>
<script>
"use strict";
const token = new URLSearchParams(location.search).get("token") || "";
const $ = id => document.getElementById(id);
let state = null, tab = 0, shownMessage = 0, openDetails = 0;

function api(path) { return path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token); }
async function post(path, body) {
  const response = await fetch(api(path), {method: "POST", headers: {"Content-Type": "application/json"},
                                          body: JSON.stringify(body || {})});
  const answer = await response.json().catch(() => ({ok: false, message: "No answer"}));
  if (!answer.ok && answer.message) showMessage(answer.message);
  return answer;
}
function showMessage(text) { $("message-text").textContent = text; $("message").hidden = false; }
$("message-ok").onclick = () => { $("message").hidden = true; };
$("about-ok").onclick = () => { $("about").hidden = true; };

// The file chooser of the desktop form: a path on this machine, typed.
let askDone = null;
function ask(title, then) { $("ask-title").textContent = title; $("ask-path").value = ""; $("ask").hidden = false; askDone = then; $("ask-path").focus(); }
$("ask-ok").onclick = () => { $("ask").hidden = true; const path = $("ask-path").value.trim(); if (path && askDone) askDone(path); };
$("ask-cancel").onclick = () => { $("ask").hidden = true; };

$("bar").onsubmit = event => { event.preventDefault(); const url = $("url").value.trim(); if (url) post("/api/navigate", {url}); };
$("cmd-run-script").onclick = () => ask("Run Script... (Script File *.vts)", path => post("/api/run-script", {path}));
$("cmd-export-waterfall").onclick = () => ask("Export Waterfall... (PNG Images *.png)", path => post("/api/export", {view: "waterfall", path}));
$("cmd-export-checklist").onclick = () => ask("Export Checklist... (PNG Images *.png)", path => post("/api/export", {view: "checklist", path}));
$("cmd-save-load-details").onclick = () => ask("Save Load Details... (Report Files *.txt)", path => post("/api/save-load-details", {path}));
$("cmd-font-small").onclick = () => post("/api/font-size", {small: true});
$("cmd-font-normal").onclick = () => post("/api/font-size", {small: false});
$("cmd-view-warnings").onclick = () => post("/api/view-warnings", {on: !(state && state.settings.viewWarnings)});
$("cmd-stop").onclick = () => post("/api/stop");
$("cmd-reset").onclick = () => post("/api/reset");
$("cmd-about").onclick = () => { $("about-version").textContent = state ? state.programVersion : ""; $("about").hidden = false; };

const tabNames = ["Waterfall", "Checklist", "Optimization Report", "Load Details"];
const tabIds = ["tab-waterfall", "tab-checklist", "tab-optimization", "tab-details"];
function renderTabs() {
  const count = state.resultTabs ? 4 : 1;
  if (tab >= count) tab = 0;
  const bar = $("tabs");
  while (bar.children.length > count) bar.lastChild.remove();
  for (let i = bar.children.length; i < count; ++i) {
    const button = document.createElement("button");
    button.id = tabIds[i]; button.textContent = tabNames[i];
    bar.appendChild(button);
  }
  [...bar.children].forEach((button, i) => { button.className = i === tab ? "selected" : ""; button.onclick = () => { tab = i; render(); }; });
}

function pct(ms) { return (100 * Math.min(Math.max(ms, 0), state.spanMs) / Math.max(state.spanMs, 1)) + "%"; }
function div(className, text) { const element = document.createElement("div"); element.className = className; if (text !== undefined) element.textContent = text; return element; }
function rowName(row) { return row.kind === "page" ? "Page " + row.documentId : row.number + ". " + row.url; }

function waterfallRows(box) {
  const header = div("row header"); header.style.height = state.rowHeight + "px";
  header.appendChild(div("name", "Request"));
  const scale = div("bar");
  for (const tick of state.ticks) { const t = div("tick", tick.label); t.style.left = pct(tick.ms); scale.appendChild(t); }
  header.appendChild(scale); box.appendChild(header);
  const legend = div("row header"); legend.style.height = state.rowHeight + "px";
  legend.appendChild(div("name", "DNS, Connect, SSL, Request, Download"));
  const marks = div("bar");
  for (const [key, cls] of [["startRenderMs", "sr"], ["domElementMs", "dom"], ["documentCompleteMs", "dc"]]) {
    if (state.marks[key] > 0) { const mark = div("mark " + cls); mark.style.left = pct(state.marks[key]); mark.title = key; marks.appendChild(mark); }
  }
  legend.appendChild(marks); box.appendChild(legend);
  for (const row of state.rows) {
    const line = div("row " + row.kind + (row.warning ? " warning" : ""));
    line.style.height = state.rowHeight + "px"; line.dataset.row = row.number; line.title = row.tooltip;
    line.appendChild(div("name", rowName(row)));
    const bar = div("bar");
    let end = row.startMs;
    for (const segment of row.segments) {
      const s = div("seg " + segment.phase); s.style.left = pct(segment.startMs);
      s.style.width = "calc(" + pct(segment.endMs - segment.startMs) + " + 1px)"; bar.appendChild(s); end = segment.endMs;
    }
    if (row.kind === "request") { const l = div("lbl", row.label); l.style.left = pct(end); bar.appendChild(l); }
    for (const [key, cls] of [["startRenderMs", "sr"], ["domElementMs", "dom"], ["documentCompleteMs", "dc"]]) {
      if (state.marks[key] > 0) { const mark = div("mark " + cls); mark.style.left = pct(state.marks[key]); bar.appendChild(mark); }
    }
    line.appendChild(bar);
    if (row.kind === "request") line.ondblclick = () => openRequest(row.number);
    box.appendChild(line);
  }
}

function checklistRows(box) {
  const header = div("row header"); header.style.height = state.rowHeight + "px";
  header.appendChild(div("name", "Request"));
  for (const check of state.checks) header.appendChild(div("cell", check.name));
  box.appendChild(header);
  const scores = div("row header"); scores.style.height = state.rowHeight + "px";
  scores.appendChild(div("name", "Page score"));
  for (const check of state.checks) scores.appendChild(div("cell" + (check.score >= 0 ? " s" + check.score : ""), check.label));
  box.appendChild(scores);
  for (const row of state.rows) {
    const line = div("row " + row.kind + (row.warning ? " warning" : ""));
    line.style.height = state.rowHeight + "px"; line.dataset.row = row.number; line.title = row.tooltip;
    line.appendChild(div("name", rowName(row)));
    if (row.kind === "request") {
      for (const score of row.scores) line.appendChild(div("cell" + (score >= 0 ? " s" + (score >= 100 ? 100 : score >= 50 ? 50 : 0) : "")));
      line.ondblclick = () => openRequest(row.number);
    }
    box.appendChild(line);
  }
}

function render() {
  if (!state) return;
  document.body.classList.toggle("small", state.settings.smallFont);
  document.body.classList.toggle("warnings", state.settings.viewWarnings);
  $("cmd-font-small").classList.toggle("checked", state.settings.smallFont);
  $("cmd-font-normal").classList.toggle("checked", !state.settings.smallFont);
  $("cmd-view-warnings").classList.toggle("checked", state.settings.viewWarnings);
  for (const button of document.querySelectorAll("[data-result]")) button.disabled = !state.resultCommands;
  $("cmd-stop").disabled = !state.measuring;
  $("status").textContent = state.measuring ? "Measuring " + state.url : (state.url ? "Result " + state.resultCode + " for " + state.url : "");
  renderTabs();
  const box = $("rows"), text = $("text");
  box.replaceChildren();
  box.hidden = tab > 1; text.hidden = tab < 2;
  if (tab === 0) waterfallRows(box);
  if (tab === 1) checklistRows(box);
  if (tab === 2) text.textContent = state.optimizationReport;
  if (tab === 3) text.textContent = state.loadDetails;
  if (state.messageNumber !== shownMessage) { shownMessage = state.messageNumber; if (state.message) showMessage(state.message); }
}

// A details view copies its texts when it opens: a later reset or measurement never changes it.
async function openRequest(number) {
  const response = await fetch(api("/api/request?row=" + number));
  const texts = await response.json();
  const dialog = div("dialog details");
  dialog.style.left = (60 + 20 * (openDetails % 8)) + "px"; dialog.style.top = (80 + 20 * (openDetails % 8)) + "px"; ++openDetails;
  const title = div("title"); const name = document.createElement("span");
  name.textContent = texts.ok ? texts.title : ""; title.appendChild(name);
  const close = document.createElement("button"); close.textContent = "\u00d7"; close.className = "close"; close.onclick = () => dialog.remove();
  title.appendChild(close); dialog.appendChild(title);
  const pages = texts.ok ? [["Response Headers", texts.responseHeaders], ["Request Headers", texts.requestHeaders], ["Details", texts.details]] : [];
  if (texts.ok && texts.content !== undefined) pages.push(["Content", texts.content]);
  const tabsBar = div("dtabs"), pre = document.createElement("pre");
  pages.forEach(([label, body], i) => {
    const button = document.createElement("button"); button.textContent = label;
    button.onclick = () => { [...tabsBar.children].forEach(b => b.className = ""); button.className = "selected"; pre.textContent = body; };
    tabsBar.appendChild(button); if (i === 0) button.click();
  });
  dialog.appendChild(tabsBar); dialog.appendChild(pre); dialog.dataset.row = number;
  document.body.appendChild(dialog);
}

async function refreshScreen() {
  if (state && state.privateDisplay) {
    const image = $("screen"); image.hidden = tab !== 0;
    image.src = api("/api/screen.png?at=" + Date.now());
  }
  setTimeout(refreshScreen, 1000);
}

async function follow() {
  for (;;) {
    try {
      const response = await fetch(api("/api/state?since=" + (state ? state.version : 0)));
      if (response.ok) { state = await response.json(); render(); }
      else await new Promise(resolve => setTimeout(resolve, 1000));
    } catch (error) { await new Promise(resolve => setTimeout(resolve, 1000)); }
  }
}
follow(); refreshScreen();
</script></body></html>
)WATCHPAGE";

}  // namespace watch
