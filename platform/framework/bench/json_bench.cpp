// pivd's JSON reader and writer beside two kept libraries (nlohmann-json, json-c) on a 1 MB
// configuration of the defaults' shape: load and save time, and what each does with input a
// fuzzer would send (deep nesting, numbers pivd does not take, NUL, repeated keys).
//   json_bench DEFAULTS.json [RUNS]
#include "flash.h"
#include "json.h"
#include "store.h"

#include <json-c/json.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// The monotonic clock keeps a change of the system time out of the measurements.
double nowMs()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Figure {
  double min, median, max;
};

// Whatever f does is measured, including the destruction of its locals. runs must be at least 1,
// as the figures are picked from the sorted list.
Figure timed(int runs, const std::function<void()> &f)
{
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    double t0 = nowMs();
    f();
    ms.push_back(nowMs() - t0);
  }
  std::sort(ms.begin(), ms.end());
  // The middle element for an odd count (index 7 of 15), the upper of the two middle ones for an
  // even count (index 2 of 4).
  return {ms.front(), ms[ms.size() / 2], ms.back()};
}

void row(const char *what, const Figure &f)
{
  printf("  %-44s %8.2f / %8.2f / %8.2f ms\n", what, f.min, f.median, f.max);
}

// The defaults with the hourly counters filled until the document holds about 1 MB.
std::string megabyteConfig(const std::string &defaults)
{
  std::string inst;
  // Matched as exact text, so the defaults must hold this list empty and with this spacing.
  // Otherwise the result is empty, which main reports as an error.
  const char *key = "\"AzoHourlyCountersObject\": []";
  size_t at = defaults.find(key);
  if (at == std::string::npos)
    return "";
  std::string fill = "\"AzoHourlyCountersObject\": [";
  // The size is tested before each entry is added, so the document ends just past 1048576 bytes.
  for (int k = 1; defaults.size() + fill.size() < (1u << 20); k++) {
    // Must hold the longest entry: snprintf would cut a longer one short and leave broken JSON.
    char b[640];
    // k is the instance id and also varies the values: k = 30 gives day 03, hour 06 and a CPU
    // figure of 30. Only the first entry goes without a leading comma.
    snprintf(b, sizeof(b),
             "%s\n   {\"iid\": [%d], \"values\": {\"timeStamp\": \"2027-01-%02dT%02d:00:00Z\", \"CPUUtilization\": "
             "%d, "
             "\"TotalMemory\": 262144, \"FreeMemory\": %d, \"wifiHostCount\": %d, \"ethernetHostCount\": %d, "
             "\"WanLinkType\": \"VDSL2 \\\"17a\\\"\", \"MaxUpstream\": 40000, \"MaxDownStream\": 100000, "
             "\"bearerUpstream\": %d, \"bearerDownstream\": %d, \"WifiRxPkt\": %d, \"WifiRxErr\": 0, "
             "\"WifiRxDrop\": 0, \"WifiTxPkt\": %d, \"WifiTxErr\": 0, \"WifiTxDrop\": 0}}",
             k == 1 ? "" : ",", k, k % 28 + 1, k % 24, k % 100, 100000 + k, k % 7, k % 5, 30000 + k, 90000 + k, k * 31,
             k * 17);
    fill += b;
  }
  fill += "]";
  return defaults.substr(0, at) + fill + defaults.substr(at + strlen(key));
}

// A document back from our tree, in the flash file's layout.
void writeOurs(const pivd::JsonValue &v, std::string &out)
{
  switch (v.type) {
  case pivd::JsonValue::Null: out += "null"; break;
  case pivd::JsonValue::Bool: out += v.b ? "true" : "false"; break;
  case pivd::JsonValue::Number: {
    // Enough for any 64-bit integer: at most 20 characters with the sign, and the NUL.
    char b[24];
    snprintf(b, sizeof(b), "%lld", (long long)v.n);
    out += b;
    break;
  }
  case pivd::JsonValue::String: pivd::appendJsonString(out, v.s); break;
  case pivd::JsonValue::Array:
    out += '[';
    for (size_t i = 0; i < v.a.size(); i++) {
      if (i)
        out += ", ";
      writeOurs(v.a[i], out);
    }
    out += ']';
    break;
  case pivd::JsonValue::Object:
    out += '{';
    // Members are written in the order the tree holds them.
    for (size_t i = 0; i < v.o.size(); i++) {
      if (i)
        out += ", ";
      pivd::appendJsonString(out, v.o[i].first);
      out += ": ";
      writeOurs(v.o[i].second, out);
    }
    out += '}';
    break;
  }
}

size_t heapInUse() { return mallinfo2().uordblks; }

// A high-water mark in kB on Linux: it does not fall when memory is freed.
long maxRssKb()
{
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// What each reader makes of one input: "ok", or "refused" (with our reason).
struct Verdicts {
  std::string ours, nlohmann, jsonc;
};

Verdicts judge(const std::string &text)
{
  Verdicts v;
  pivd::JsonValue doc;
  std::string err;
  // The reason is cut to 40 characters to keep a probe's verdicts on one row.
  v.ours = pivd::parseJson(text, doc, err) ? "ok" : "refused (" + err.substr(0, 40) + ")";
  // The false turns exceptions off, so a refusal comes back as a discarded value.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  v.nlohmann = j.is_discarded() ? "refused" : "ok";
  json_tokener *tok = json_tokener_new();
  // The tokener stops after the first complete value, and how far it got is not checked, so text
  // after the value does not count as a refusal here.
  json_object *o = json_tokener_parse_ex(tok, text.c_str(), (int)text.size());
  enum json_tokener_error e = json_tokener_get_error(tok);
  v.jsonc = (o != nullptr && e == json_tokener_success) ? "ok"
                                                        : std::string("refused (") + json_tokener_error_desc(e) + ")";
  // Does nothing for the null object that a refused input leaves.
  json_object_put(o);
  json_tokener_free(tok);
  return v;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 2) {
    fprintf(stderr, "usage: json_bench DEFAULTS.json [RUNS]\n");
    return 2;
  }
  // The default is odd, so the median is a run that really lies in the middle.
  int runs = argc > 2 ? atoi(argv[2]) : 15;
  std::string defaults;
  // The result is not looked at here: without any text read, megabyteConfig finds no list and the
  // check below ends the run.
  pivd::readWholeFile(argv[1], 16u << 20, defaults);
  std::string text = megabyteConfig(defaults);
  if (text.empty()) {
    fprintf(stderr, "json_bench: no AzoHourlyCountersObject list in %s\n", argv[1]);
    return 1;
  }
  // Store::load may keep sealed values: a root of its own for the device key.
  char root[] = "/tmp/jsonbench.XXXXXX";
  // mkdtemp writes the final name over the X's, which is why root is an array and not a pointer to
  // a literal.
  if (mkdtemp(root) == nullptr)
    return 1;
  // Has to precede the first Store::load, which may need the device key under this root.
  setenv("ORV_ROOT", root, 1);
  mkdir((std::string(root) + "/flash").c_str(), 0700);

  printf("document: %zu bytes (the defaults, the hourly counters filled); min / median / max of %d runs\n",
         text.size(), runs);
  printf("pivd as it is (parse and load into the data model / the flash document from it):\n");
  std::string err, saved;
  {
    // An untimed load first, to stop early if the document is refused. The block drops this store
    // before the timing starts.
    pivd::Store st;
    if (!st.load(text, false, err)) {
      fprintf(stderr, "json_bench: pivd refused the document: %s\n", err.c_str());
      return 1;
    }
    printf("  %zu instances\n", st.instanceCount());
  }
  // A new Store for each run, so its construction and destruction are part of the figure.
  row("load (Store::load)", timed(runs, [&] {
        pivd::Store st;
        st.load(text, false, err);
      }));
  // Loaded once outside the timing, so that the save runs measure saving alone.
  pivd::Store st;
  st.load(text, false, err);
  row("save (Store::save)", timed(runs, [&] { st.save(saved); }));
  printf("the JSON part alone: text -> tree, tree -> text:\n");
  pivd::JsonValue doc;
  // The tree of the last run stays in doc and is what writeOurs is timed on below.
  row("ours: parseJson", timed(runs, [&] { pivd::parseJson(text, doc, err); }));
  std::string out;
  row("ours: written from the tree", timed(runs, [&] {
        // Clearing usually keeps the string's capacity, so later runs need not grow it again.
        out.clear();
        writeOurs(doc, out);
      }));
  nlohmann::ordered_json j;
  // This form throws on bad input. Assigning to j also frees the previous run's tree within the
  // timed span.
  row("nlohmann-json (ordered_json): parse", timed(runs, [&] { j = nlohmann::ordered_json::parse(text); }));
  // Compact output without spaces, unlike writeOurs and the spaced json-c form, so the texts
  // differ in length.
  row("nlohmann-json (ordered_json): dump", timed(runs, [&] { out = j.dump(); }));
  json_object *o = nullptr;
  row("json-c: json_tokener_parse", timed(runs, [&] {
        // Releases the previous run's tree, or nothing on the first run, so json-c's figure
        // includes freeing too.
        json_object_put(o);
        o = json_tokener_parse(text.c_str());
      }));
  // Each call writes the text anew (into a buffer the object keeps).
  row("json-c: json_object_to_json_string_ext",
      timed(runs, [&] { out = json_object_to_json_string_ext(o, JSON_C_TO_STRING_SPACED); }));
  json_object_put(o);
  {
    // The heap each tree of the document takes.
    size_t h0 = heapInUse();
    pivd::JsonValue t;
    pivd::parseJson(text, t, err);
    size_t h1 = heapInUse();
    nlohmann::ordered_json n = nlohmann::ordered_json::parse(text);
    size_t h2 = heapInUse();
    json_object *c = json_tokener_parse(text.c_str());
    size_t h3 = heapInUse();
    printf("heap of the tree: ours %zu kB, nlohmann-json %zu kB, json-c %zu kB\n", (h1 - h0) / 1024, (h2 - h1) / 1024,
           (h3 - h2) / 1024);
    // Only json-c's tree needs releasing by hand; the other two go with their scope.
    json_object_put(c);
  }
  // Covers everything up to here, all three libraries together, so it cannot be credited to one of
  // them.
  printf("peak memory of the whole run: %ld kB\n", maxRssKb());

  printf("what a fuzzer's input does (ours / nlohmann-json / json-c):\n");
  struct Probe {
    const char *what;
    std::string text;
  } probes[] = {
      {"nesting 33 deep", std::string(33, '[') + std::string(33, ']')},
      {"nesting 100000 deep", std::string(100000, '[') + std::string(100000, ']')},
      {"a fraction", "{\"a\": 1.5}"},
      {"an integer past 64 bits", "{\"a\": 123456789012345678901234567890}"},
      {"\\u0000 in a string", "{\"a\": \"x\\u0000y\"}"},
      {"a lone surrogate", "{\"a\": \"\\ud800\"}"},
      {"a key given twice", "{\"a\": 1, \"a\": 2}"},
      {"a comment", "{\"a\": 1 /* c */}"},
      {"text after the value", "{\"a\": 1} x"},
      {"a raw control character", "{\"a\": \"x\ty\"}"},
  };
  // The verdicts are for reading only: a refusal does not change the exit status.
  for (const Probe &p : probes) {
    Verdicts v = judge(p.text);
    printf("  %-26s %s / %s / %s\n", p.what, v.ours.c_str(), v.nlohmann.c_str(), v.jsonc.c_str());
  }
  std::string cmd = std::string("rm -rf '") + root + "'";
  // With the probes done, success depends on the temporary root being removed.
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
