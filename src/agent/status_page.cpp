/*
 * Serves one HTML page and one JSON document over HTTP with httplib. start() sets the limits and
 * handlers, binds the address and hands the accept loop to listener_, which passes connections to
 * the worker pool. A parsed request first meets the pre-routing handler, which checks Host, path
 * and method in that order; what passes reaches one of two GET handlers, for the fixed page or for
 * the body built by document_. The page's script then fetches that body again and again. stop()
 * must end the loop and join listener_ before server_ is released, because the loop runs on it.
 */
#include "agent/status_page.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

namespace tesmora {

namespace {

// Two workers: the page is read by one person, and a flood of connections
// must not become a flood of threads.
constexpr size_t kWorkers = 2;
// A quiet connection is let go after this long, so the stop never waits
// longer for one.
constexpr time_t kIdleSeconds = 1;
// The page asks again every few seconds.
constexpr int kRefreshMs = 3000;

// The pre-routing handler answers 404 for paths not listed here, so a new route needs its path
// here as well as a handler in start().
constexpr std::string_view kPagePaths[] = {"/", "/status.json"};

bool knownPath(std::string_view path) {
  return std::find(std::begin(kPagePaths), std::end(kPagePaths), path) != std::end(kPagePaths);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Headers of every answer: nothing is cached, nothing is framed, the page
// runs only its own inline script and fetches only from itself.
void secure(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  // default-src 'none' closes what is not opened again here: inline script and style for the page
  // itself, and connect-src 'self' for its fetch of /status.json. An image added to the page would
  // be blocked until it gets an entry.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                 "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

// fmt reads single braces as placeholders, so CSS and script braces are doubled; the lone pair
// takes kRefreshMs, giving setInterval(refresh, 3000). Values are set through textContent, so
// markup in a file name or reason shows as plain text. If the fetch fails or the answer is not
// JSON, the old values stay and the stale notice appears. The script reads agent.running, waiting
// and failures, keys statusToJson() does not write, so document_ has to supply a document of its
// own shape.
const std::string kPage = fmt::format(R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tesmora status</title>
<style>
body {{ font-family: system-ui, sans-serif; margin: 1.5rem; color: #222; background: #f7f7f5; }}
h1 {{ font-size: 1.4rem; margin: 0 0 1rem; }}
h2 {{ font-size: 1.05rem; margin: 1.5rem 0 .5rem; }}
.cards {{ display: flex; flex-wrap: wrap; gap: .75rem; }}
.card {{ background: #fff; border: 1px solid #ddd; border-radius: 6px; padding: .75rem 1rem; min-width: 9rem; }}
.card .label {{ font-size: .8rem; color: #666; }}
.card .value {{ font-size: 1.6rem; font-weight: 600; }}
.good {{ color: #17702a; }} .bad {{ color: #b3261e; }} .warn {{ color: #9a6700; }}
table {{ border-collapse: collapse; background: #fff; width: 100%; }}
th, td {{ border: 1px solid #ddd; padding: .35rem .5rem; text-align: left; vertical-align: top; font-size: .9rem; }}
td.reason {{ white-space: pre-wrap; word-break: break-word; }}
.muted {{ color: #666; font-size: .85rem; }}
#stale {{ color: #b3261e; font-weight: 600; }}
</style>
</head>
<body>
<h1>Tesmora &mdash; status</h1>
<p class="muted">Read-only. <span id="updated">Loading&hellip;</span> <span id="stale" hidden>The agent does not answer.</span></p>
<div class="cards">
  <div class="card"><div class="label">Agent</div><div class="value" id="agent">&ndash;</div>
    <div class="muted">since <span id="since"></span></div><div class="muted">last seen <span id="last-seen"></span></div></div>
  <div class="card"><div class="label">Device</div><div class="value" id="device">&ndash;</div>
    <div class="muted">since <span id="device-since"></span></div><div class="muted" id="device-error"></div></div>
  <div class="card"><div class="label">Fiscalised today (<span id="date"></span>)</div><div class="value good" id="fiscalised">&ndash;</div></div>
  <div class="card"><div class="label">Failed today</div><div class="value" id="failed">&ndash;</div></div>
  <div class="card"><div class="label">Waiting files</div><div class="value" id="waiting">&ndash;</div></div>
</div>
<h2>Last failures</h2>
<table><thead><tr><th>Time</th><th>File</th><th>Sent</th><th>Reason</th></tr></thead><tbody id="failures"></tbody></table>
<h2>Device warnings</h2>
<ul id="warnings"></ul>
<script>
"use strict";
const byId = (id) => document.getElementById(id);
const show = (id, v) => {{ byId(id).textContent = v === undefined || v === null ? "" : String(v); }};
const cell = (text, cls) => {{ const td = document.createElement("td"); td.textContent = text || ""; if (cls) td.className = cls; return td; }};
function render(s) {{
  const agent = s.agent || {{}};
  show("agent", agent.running ? "running" : "not running");
  byId("agent").className = "value " + (agent.running ? "good" : "bad");
  show("since", agent.since); show("last-seen", agent.last_seen);
  const device = s.device || {{}};
  const deviceWords = {{ unknown: "not contacted yet" }};
  show("device", deviceWords[device.state] || device.state || "unknown");
  byId("device").className = "value " + (device.state === "ready" ? "good" : device.state === "unknown" ? "warn" : "bad");
  show("device-since", device.since); show("device-error", device.last_error);
  const today = s.today || {{}};
  show("date", today.date); show("fiscalised", today.fiscalised || 0); show("failed", today.failed || 0);
  byId("failed").className = "value " + (today.failed ? "bad" : "good");
  show("waiting", s.waiting || 0);
  const rows = (s.failures || []).map((f) => {{
    const tr = document.createElement("tr"); tr.className = "failure";
    tr.append(cell(f.time), cell(f.name, "name"), cell(f.sent, "sent"), cell(f.reason, "reason"));
    return tr;
  }});
  if (rows.length === 0) {{ const tr = document.createElement("tr"); const td = cell("none"); td.colSpan = 4; tr.append(td); rows.push(tr); }}
  byId("failures").replaceChildren(...rows);
  const items = (s.device_warnings || []).map((w) => {{ const li = document.createElement("li"); li.textContent = w; return li; }});
  if (items.length === 0) {{ const li = document.createElement("li"); li.textContent = "none"; items.push(li); }}
  byId("warnings").replaceChildren(...items);
}}
async function refresh() {{
  try {{
    const answer = await fetch("/status.json", {{ cache: "no-store" }});
    render(await answer.json());
    show("updated", "Updated " + new Date().toLocaleTimeString() + ".");
    byId("stale").hidden = true;
  }} catch (e) {{
    byId("stale").hidden = false;
  }}
}}
refresh();
setInterval(refresh, {});
</script>
</body>
</html>
)PAGE",
                                      kRefreshMs);

}  // namespace

StatusPage::StatusPage(ListenAddress address, bool allowRemote, std::function<std::string()> document)
    : address_(std::move(address)), allowRemote_(allowRemote), document_(std::move(document)) {}

StatusPage::~StatusPage() { stop(); }

const std::string& StatusPage::html() { return kPage; }

// Compares the whole header, port included and letter case aside: with port 8787, "LocalHost:8787"
// and "[::1]:8787" pass, while "localhost" alone and "localhost:80" do not. A missing header
// arrives as an empty string and fails too.
bool StatusPage::loopbackHost(std::string_view host, int port) {
  const std::string h = lower(host);
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (h == std::string(name) + suffix) return true;
  }
  return false;
}

std::string StatusPage::url() const {
  std::string host = address_.Host.empty() ? "127.0.0.1" : address_.Host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("http://{}:{}/", host, address_.Port);
}

VoidResult StatusPage::start() {
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& s = *server_;
  // httplib takes ownership of the pool. A connection beyond the two being served waits in its
  // queue.
  s.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  s.set_keep_alive_timeout(kIdleSeconds);
  s.set_keep_alive_max_count(20);
  s.set_read_timeout(kIdleSeconds, 0);
  s.set_write_timeout(kIdleSeconds, 0);
  s.set_payload_max_length(0);

  const int port = address_.Port;
  s.set_pre_routing_handler([this, port](const httplib::Request& req, httplib::Response& res) {
    // Set before the checks, so the 403, 404 and 405 answers below carry these headers too.
    secure(res);
    if (!allowRemote_ && !loopbackHost(req.get_header_value("Host"), port)) {
      res.status = 403;
      res.set_content("forbidden: this page answers only to localhost, 127.0.0.1 or [::1]\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Checked before the method, so POST /other gets 404 and only the known paths answer 405.
    if (!knownPath(req.path)) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // HEAD needs no handler of its own: httplib routes it to the GET handlers.
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("method not allowed: this page is read-only\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPage, "text/html; charset=utf-8");
  });
  s.Get("/status.json", [this](const httplib::Request&, httplib::Response& res) {
    // Both workers may be here at once, so document_ must allow concurrent calls.
    res.set_content(document_(), "application/json");
  });

  const std::string host = address_.Host.empty() ? "0.0.0.0" : address_.Host;
  // Binding here and not in the thread lets the caller get the failure as a result. server_ is
  // dropped then, or a later stop() would wait forever for a loop that never started.
  if (!s.bind_to_port(host, port)) {
    server_.reset();
    return fail(fmt::format("cannot listen on {}:{}: the address is in use or not this machine's", host, port));
  }
  // Cleared before the thread starts: a true left from an earlier run would let stop() pass its
  // wait before the new loop runs.
  listenerDone_ = false;
  listener_ = std::thread([this] {
    server_->listen_after_bind();
    // Also reached when the loop ends at once with an error, so the wait in stop() does not hang.
    listenerDone_ = true;
  });
  return {};
}

void StatusPage::stop() {
  if (!server_) return;
  // A stop that comes before the listening thread runs its loop would find
  // nothing to stop: it waits for the loop (or its end) first.
  while (!server_->is_running() && !listenerDone_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  if (listener_.joinable()) listener_.join();
  server_.reset();
}

}  // namespace tesmora
