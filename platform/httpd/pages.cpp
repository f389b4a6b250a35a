// The pages: status, the redirection's pages, errors; and which request gets which.
#include "httpd.h"

#include <stdio.h>

namespace httpd {

// Makes outside text fit for HTML content and quoted attributes: the five markup characters become
// entities, and UTF-8 bytes from 0x80 up pass through as they are. Apply it exactly once per
// value, since a second pass would turn "&lt;" into "&amp;lt;".
std::string escape(const std::string &s)
{
  std::string o;
  o.reserve(s.size());
  // The unsigned type matters: as signed chars, UTF-8 bytes would be negative, fail the 0x20 test
  // below and come out as question marks.
  for (unsigned char c : s) {
    switch (c) {
    case '&': o += "&amp;"; break;
    case '<': o += "&lt;"; break;
    case '>': o += "&gt;"; break;
    case '"': o += "&quot;"; break;
    case '\'': o += "&#39;"; break;
    default:
      // Control bytes from outside (host names) are not shown.
      if (c >= 0x20 && c != 0x7f)
        o += (char)c;
      else
        o += '?';
    }
  }
  return o;
}

// Shows the two largest units and cuts the rest without rounding: 59 gives "59 s", 3725 gives "1 h
// 2 min" and 90061 gives "1 d 1 h".
std::string duration(uint64_t s)
{
  char b[64];
  if (s < 60)
    snprintf(b, sizeof b, "%llu s", (unsigned long long)s);
  else if (s < 3600)
    snprintf(b, sizeof b, "%llu min %llu s", (unsigned long long)(s / 60), (unsigned long long)(s % 60));
  else if (s < 86400)
    snprintf(b, sizeof b, "%llu h %llu min", (unsigned long long)(s / 3600), (unsigned long long)(s % 3600 / 60));
  else
    snprintf(b, sizeof b, "%llu d %llu h", (unsigned long long)(s / 86400), (unsigned long long)(s % 86400 / 3600));
  return b;
}

static const char kStyle[] =
    "<style>body{font-family:sans-serif;margin:1.5em;color:#222;max-width:60em}"
    "h1{font-size:1.4em}h2{font-size:1.1em;border-bottom:1px solid #ccc;margin-top:1.6em}"
    "table{border-collapse:collapse}td,th{padding:.2em .8em .2em 0;text-align:left;vertical-align:top}"
    "th{color:#555;font-weight:normal}.ok{color:#070}.bad{color:#b00}.stb{font-weight:bold}"
    ".ct{font-size:11px}.cl{font-size:9px;fill:#555}.cn{font-size:11px;fill:#888}"
    ".cf{fill:#fafafa;stroke:#ccc}.cp{fill:none;stroke:#06c;stroke-width:1.5}"
    "svg{margin:0 1em 1em 0}</style>";

// The title goes in unescaped, so pass only fixed text or digits. The body element is left open:
// each caller has to end its page with the closing body and html tags.
static std::string head(const char *title)
{
  return std::string("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                     "<meta name=\"viewport\" content=\"width=device-width\"><title>") +
         title + "</title>" + kStyle + "</head><body>";
}

// Any value outside 1 to 4, 0 included, gets the default text, so the result is never null and can
// be joined to a string directly. The texts are fixed and need no escaping.
static const char *stateText(uint32_t s)
{
  switch (s) {
  case 1: return "connected";
  case 2: return "connecting";
  case 3: return "disconnected";
  case 4: return "session failed";
  default: return "not known yet";
  }
}

static const char *typeText(uint32_t t)
{
  return t == 1 ? "DSL" : t == 2 ? "Ethernet WAN" : t == 3 ? "extension kit" : "not known yet";
}

static const char *modeText(uint32_t m)
{
  return m == 1 ? "DSL" : m == 2 ? "Ethernet WAN on eth0" : m == 3 ? "automatic" : "none";
}

// "for 5 min", or "for at least 5 min" when the state was there before the page server.
static std::string forHowLong(const Snapshot &s)
{
  return std::string(s.wan.sinceKnown ? "for " : "for at least ") + duration(s.nowSec - s.wan.stateSinceSec);
}

// "10.0.1.1,0.0.0.0" as "10.0.1.1": unset servers are not shown.
static std::string dnsText(const std::string &list)
{
  std::string out;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos)
      end = list.size();
    std::string one = list.substr(at, end - at);
    if (!one.empty() && one != "0.0.0.0" && one != "::")
      out += (out.empty() ? "" : ", ") + escape(one);
    at = end + 1;
  }
  return out.empty() ? "-" : out;
}

// The value is inserted as HTML, because the connection row passes a span in it. Callers must
// therefore escape whatever comes from the data model before handing it over.
static std::string row(const char *name, const std::string &value)
{
  return std::string("<tr><th>") + name + "</th><td>" + value + "</td></tr>";
}

// A rate of 0 is shown as a dash instead of a number. 999 gives "999 kbit/s", and from 1000 up the
// unit changes: 48000 gives "48.0 Mbit/s".
static std::string rate(uint32_t kbps)
{
  char b[32];
  if (kbps == 0)
    return "-";
  if (kbps >= 1000)
    snprintf(b, sizeof b, "%.1f Mbit/s", kbps / 1000.0);
  else
    snprintf(b, sizeof b, "%u kbit/s", kbps);
  return b;
}

// "123 packets, 1.6 MB"
static std::string traffic(uint32_t packets, uint32_t bytes)
{
  char b[64];
  if (bytes >= 1000000)
    snprintf(b, sizeof b, "%u packets, %.1f MB", packets, bytes / 1e6);
  else if (bytes >= 1000)
    snprintf(b, sizeof b, "%u packets, %.1f kB", packets, bytes / 1e3);
  else
    snprintf(b, sizeof b, "%u packets, %u bytes", packets, bytes);
  return b;
}

// The status number serves as both title and heading. The text is escaped here, so callers pass it
// plain, apostrophes included.
Response errorPage(unsigned status, const char *text)
{
  Response r;
  r.status = status;
  char t[16];
  snprintf(t, sizeof t, "%u", status);
  r.body = head(t) + "<h1>" + t + "</h1><p>" + escape(text) + "</p></body></html>";
  return r;
}

Response statusPage(const Snapshot &s)
{
  Response r;
  if (!s.ok)
    return errorPage(503, "The gateway's data is not available right now. Try again in a moment.");
  const Wan &w = s.wan;
  std::string b = head("Gateway status");
  b += "<h1>Gateway status</h1>";

  b += "<h2>Internet</h2><table>";
  b += row("Connection", std::string("<span class=\"") + (w.state == 1 ? "ok" : "bad") + "\">" + stateText(w.state) +
                             "</span> " + forHowLong(s));
  b += row("Type", typeText(w.connectionType));
  b += row("WAN mode", modeText(w.mode));
  if (!w.ifName.empty())
    b += row("Interface", escape(w.ifName) + " (" + escape(w.status) + ")");
  b += row("Address", w.address.empty() ? "-" : escape(w.address) + (w.mask.empty() ? "" : " / " + escape(w.mask)));
  b += row("Router", w.router.empty() ? "-" : escape(w.router));
  b += row("DNS", dnsText(w.dns));
  b += row("Rates", "up " + rate(w.upRate) + ", down " + rate(w.downRate));
  b += "</table>";

  b += "<h2>Connected devices</h2>";
  if (s.hosts.empty()) {
    b += "<p>No devices seen yet.</p>";
  } else {
    b += "<table><tr><th>Name</th><th>MAC</th><th>IPv4</th><th>IPv6</th><th>Port</th><th>Address from</th>"
         "<th></th></tr>";
    for (const Host &h : s.hosts) {
      std::string v6;
      for (const std::string &a : h.ipv6)
        v6 += (v6.empty() ? "" : "<br>") + escape(a);
      std::string port = escape(h.port.empty() ? h.interfaceType : h.port);
      if (h.interfaceType == "802.11")
        port = "Wi-Fi" + (h.port.empty() ? std::string() : " (" + escape(h.port) + ")");
      b += std::string("<tr") + (h.setTopBox ? " class=\"stb\"" : "") + "><td>" +
           escape(h.name.empty() ? "-" : h.name) + "</td><td>" + escape(h.mac) + "</td><td>" + escape(h.ipv4) +
           "</td><td>" + (v6.empty() ? "-" : v6) + "</td><td>" + port + "</td><td>" + escape(h.source) + "</td><td>" +
           (h.setTopBox ? "set-top box" : "") + (h.active ? "" : " (inactive)") + "</td></tr>";
    }
    b += "</table>";
  }

  // The boxes' traffic as the gateway counted it: what it forwarded to each and from each.
  if (!s.boxes.empty()) {
    b += "<h2>Set-top boxes</h2><table><tr><th>MAC</th><th>IPv4</th><th>Registered by</th><th>To the box</th>"
         "<th>From the box</th></tr>";
    for (const Box &x : s.boxes) {
      std::string by = x.byDhcp ? "DHCP" : "";
      if (x.byUpnp)
        by += std::string(by.empty() ? "" : ", ") + "SSDP";
      b += "<tr class=\"stb\"><td>" + escape(x.mac) + "</td><td>" + escape(x.ipv4.empty() ? "-" : x.ipv4) +
           "</td><td>" + (by.empty() ? "-" : by) + "</td><td>" + traffic(x.txPackets, x.txBytes) + "</td><td>" +
           traffic(x.rxPackets, x.rxBytes) + "</td></tr>";
    }
    b += "</table>";
  }

  b += "<h2>Television and multicast</h2>";
  if (s.groups.empty()) {
    b += "<p>No multicast groups joined on the LAN ports.</p>";
  } else {
    b += "<table><tr><th>Port</th><th>Group</th><th>Source</th></tr>";
    for (const Group &g : s.groups)
      b += "<tr><td>" + escape(g.port) + "</td><td>" + escape(g.group) + "</td><td>" +
           (g.source.empty() ? "any" : escape(g.source)) + "</td></tr>";
    b += "</table>";
  }

  b += "<h2>Health</h2>";
  auto series = [](const std::vector<Counters> &v, uint32_t Counters::*f) {
    std::vector<std::pair<std::string, double>> p;
    for (const Counters &c : v)
      p.emplace_back(c.timeStamp, (double)(c.*f));
    return p;
  };
  b += "<div>";
  b += lineChart("CPU load, hourly", "%", series(s.hourly, &Counters::cpu));
  b += lineChart("Free memory, hourly", "kB", series(s.hourly, &Counters::freeMem));
  b += lineChart("WAN rate down, hourly", "kbit/s", series(s.hourly, &Counters::downRate));
  b += lineChart("WAN rate up, hourly", "kbit/s", series(s.hourly, &Counters::upRate));
  b += lineChart("Wi-Fi errors, hourly", "", series(s.hourly, &Counters::wifiErrors));
  b += lineChart("CPU load, daily", "%", series(s.daily, &Counters::cpu));
  b += "</div>";

  const Firmware &f = s.firmware;
  b += "<h2>Firmware</h2><table>";
  b += row("Model", escape(f.model));
  b += row("Software version", escape(f.softwareVersion));
  b += row("Last check", f.lastCheckDate.empty() ? "not yet" : escape(f.lastCheckDate));
  b += row("Checks today", std::to_string(f.checksToday));
  b += row("Running image", f.fvcName.empty() ? "-" : escape(f.fvcName));
  // The record keeps only whether a written image still waits for its first start.
  b += row("Upgrade", f.upgradePerformed ? "new image written, completed at the next start" : "none pending");
  b += "</table></body></html>";
  r.body = std::move(b);
  return r;
}

// Several kinds can be set at once, and the order of the tests decides which page wins: upgrade,
// then WAN down, then first connection. The upgrade comes first because its warning not to cut the
// power matters more than the state of the line.
Response redirectPage(const Snapshot &s)
{
  Response r;
  // Served for any address while redirected: never cached as that site's page.
  if (s.kindUpgrade) {
    r.body = head("Firmware upgrade") +
             "<h1>Your gateway is being upgraded</h1><p>New firmware is being installed. "
             "<strong>Do not switch the gateway off or unplug it.</strong></p>"
             "<p>It restarts by itself when the upgrade is done; the Internet is back a few minutes after "
             "that.</p></body></html>";
    return r;
  }
  // A snapshot that could not be read also ends here. With state 0 the duration is left out, since
  // a read that failed early never filled in the time at which the state began.
  if (s.kindWanDown || !s.ok) {
    const Wan &w = s.wan;
    r.body = head("No Internet connection") + "<h1>The Internet connection is down</h1><p>The gateway is " +
             stateText(w.state) + (w.state ? " " + forHowLong(s) : std::string()) +
             ". It keeps trying by itself.</p><ul><li>Check that the line or WAN cable is plugged in.</li>"
             "<li>If it stays down, restart the gateway.</li></ul><p>Connection type: " +
             typeText(w.connectionType) + ".</p></body></html>";
    return r;
  }
  if (s.kindFirst) {
    // The form's address has no host, so the browser posts to whatever site it was asking for.
    // That works because route() looks only at the listener and the path.
    r.body = head("Welcome") +
             "<h1>Welcome</h1><p>Your gateway is connected to the Internet. This page is shown once, on the "
             "first connection.</p><form method=\"post\" action=\"/continue\"><button type=\"submit\">"
             "Continue to the Internet</button></form></body></html>";
    return r;
  }
  // Nothing redirected any more (a request that was already on its way): send it back.
  r.body = head("Gateway") + "<h1>Your gateway</h1><p>Nothing to show: the Internet is available. Try your "
                             "page again.</p></body></html>";
  return r;
}

// Chooses the answer without changing anything itself: a press on the welcome page's button is
// reported through wantContinue, and acting on it is left to the caller. Paths are compared whole
// and with case.
Response route(Listener where, const std::string &method, const std::string &path, const Snapshot &s,
               bool *wantContinue)
{
  *wantContinue = false;
  bool get = method == "GET" || method == "HEAD";
  if (where == Listener::Redirect) {
    // This has to come before the method check, which would otherwise answer the button's POST
    // with 405.
    if (method == "POST" && path == "/continue") {
      // The page with the button may be old by the time it is pressed, so the kinds are tested
      // again. If the WAN has dropped meanwhile, or the first-connection kind is already cleared,
      // the visitor gets the page for the current state and wantContinue stays false.
      if (!s.kindFirst || s.kindWanDown || s.kindUpgrade)
        return redirectPage(s);
      *wantContinue = true;
      Response r;
      r.body = head("Welcome") + "<h1>Thank you</h1><p>You can now use the Internet.</p></body></html>";
      return r;
    }
    if (!get) {
      Response r = errorPage(405, "Only GET and HEAD are served here.");
      r.allow = "GET, HEAD, POST";
      return r;
    }
    // Any path on any host: the request was redirected here.
    return redirectPage(s);
  }
  // On this listener even a POST to /continue gets 405; the button works only through the
  // redirect.
  if (!get) {
    Response r = errorPage(405, "This page only shows; it takes no requests that change anything.");
    r.allow = "GET, HEAD";
    return r;
  }
  if (path == "/" || path == "/index.html" || path == "/status")
    return statusPage(s);
  // Browsers ask for the icon unprompted. An empty 204 answers them without an error page.
  if (path == "/favicon.ico") {
    Response r;
    r.status = 204;
    r.body.clear();
    return r;
  }
  return errorPage(404, "No such page. The gateway's status is at /.");
}

}  // namespace httpd
