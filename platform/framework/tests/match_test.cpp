// Look-ups by field value: the store's index against a plain walk, and the call through pivd.
#include "orv_match.h"
#include "orv_mem.h"
#include "orv_wire.h"
#include "store.h"
#include "testbed.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <random>

using namespace orvtest;

namespace {

// Checks look-ups by field value at two levels: directly on a pivd::Store, and through
// orvObj_getNextMatch against a running pivd. At store level, viaIndex and viaWalk answer the same
// question in two ways, and the random test demands equal lists after each change it makes. At
// call level, a table of cases gives the criteria, the parent to search under and the identities
// expected. In both, the instance stack is a cursor: it starts empty, each answer moves it on, and
// the return code tells the end of the matches from a refused request.
const char kDoc[] = R"({"version": 1, "objects": {
  "IGDObject": [{"iid": []}],
  "LanDevObject": [{"iid": [1]}, {"iid": [2]}]
}})";

// A null string counts as empty, so a host whose field was never set matches a search for "".
bool sameText(const char *a, const char *b, bool nocase)
{
  return (nocase ? strcasecmp(a ? a : "", b ? b : "") : strcmp(a ? a : "", b ? b : "")) == 0;
}

// Every instance the index gives for (mac, ip), walking on from each answer.
std::vector<std::string> viaIndex(pivd::Store &st, const InstanceIdStack &parent, const char *mac, const char *ip,
                                  bool nocase)
{
  // The address is added only when given, and it is compared exactly even when the MAC ignores
  // case.
  std::vector<pivd::FieldMatch> m{{"MACAddress", nocase ? (UINT32)OFM_NOCASE : 0u, mac}};
  if (ip)
    m.push_back({"IPAddress", OFM_EXACT, ip});
  std::vector<std::string> out;
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  OrvRet r;
  while (st.nextMatch(MDMOID_LAN_HOST_ENTRY, parent, s, m, r))
    out.push_back(iidText(s));
  // A null record alone does not say why the search stopped. This code proves that the matches ran
  // out and that no criterion was refused.
  EXPECT_EQ(r, ORVRET_NO_MORE_INSTANCES);
  return out;
}

// The same by a walk over every instance, compared as the daemons compare.
std::vector<std::string> viaWalk(pivd::Store &st, const InstanceIdStack &parent, const char *mac, const char *ip,
                                 bool nocase)
{
  std::vector<std::string> out;
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  // The walk is the reference for the index: it visits hosts in the store's own order, and the
  // callers compare whole vectors, so the index must give the same order as well as the same set.
  while (const void *rec = st.next(MDMOID_LAN_HOST_ENTRY, parent, s)) {
    auto *e = (const LanHostEntryObject *)rec;
    if (sameText(e->MACAddress, mac, nocase) && (!ip || sameText(e->IPAddress, ip, false)))
      out.push_back(iidText(s));
  }
  return out;
}

// Random adds, sets, deletes (of hosts and of whole LAN devices) and reloads: after each, the
// index answers exactly what a walk finds.
TEST(FieldIndexTest, AnswersWhatAWalkFindsThroughEveryChange)
{
  pivd::Store st;
  std::string err;
  ASSERT_TRUE(st.load(kDoc, false, err)) << err;
  const char *macs[] = {"0a:bc:00:00:00:01", "0A:BC:00:00:00:01", "0a:bc:00:00:00:02", "", nullptr};
  const char *ips[] = {"192.168.1.2", "fd00::1", "FD00::1", nullptr};
  // The fixed seed repeats the same sequence on every run, so the step number in a failure message
  // is enough to reproduce it.
  std::mt19937 rng(7);
  auto pick = [&](auto &arr) { return arr[rng() % (sizeof(arr) / sizeof(arr[0]))]; };
  std::vector<InstanceIdStack> hosts;
  for (int step = 0; step < 400; step++) {
    unsigned op = rng() % 10;
    std::vector<InstanceIdStack> lans;
    for (InstanceIdStack l = EMPTY_INSTANCE_ID_STACK; st.next(MDMOID_LAN_DEV, iid({}), l);)
      lans.push_back(l);
    // Of the ten values of op, 0 to 3 add a host, 4 to 7 change one, 8 deletes one, and 9 replaces
    // a LAN device or reloads. With no host recorded the step adds one, which also keeps the
    // modulo by hosts.size() below from dividing by zero.
    if (op < 4 || hosts.empty()) {
      InstanceIdStack s = lans[rng() % lans.size()];
      ASSERT_EQ(st.add(MDMOID_LAN_HOST_ENTRY, s), ORVRET_SUCCESS);
      hosts.push_back(s);
    } else if (op < 8) {
      InstanceIdStack s = hosts[rng() % hosts.size()];
      const void *cur = st.find(MDMOID_LAN_HOST_ENTRY, s);
      // Deletes do not take identities out of hosts, so the one picked may be gone already. Such a
      // step changes nothing and skips the comparison.
      if (cur == nullptr)
        continue;
      // The record from find() is const, so the change is made on a copy, which set() then takes
      // over by move.
      orvwire::Record rec(orvwire::copyRecord(cur));
      auto *e = (LanHostEntryObject *)rec.get();
      ORVMEM_REPLACE_STRING(e->MACAddress, pick(macs));
      ORVMEM_REPLACE_STRING(e->IPAddress, pick(ips));
      ASSERT_EQ(st.set(std::move(rec), s), ORVRET_SUCCESS);
    } else if (op < 9) {
      // The result is not checked, because the host may have been deleted by an earlier step.
      st.del(MDMOID_LAN_HOST_ENTRY, hosts[rng() % hosts.size()]);
    } else if (rng() % 4 == 0) {
      // A LAN device goes with its hosts, and another takes its place.
      ASSERT_EQ(st.del(MDMOID_LAN_DEV, lans[rng() % lans.size()]), ORVRET_SUCCESS);
      // Adding one back keeps the number of LAN devices at two, so lans is never empty when a
      // random one is picked.
      InstanceIdStack s = iid({});
      ASSERT_EQ(st.add(MDMOID_LAN_DEV, s), ORVRET_SUCCESS);
    } else {
      std::string doc;
      ASSERT_TRUE(st.save(doc));
      ASSERT_TRUE(st.load(kDoc, false, err)) << err;  // the host table is runtime: it goes
      hosts.clear();
    }
    lans.clear();
    for (InstanceIdStack l = EMPTY_INSTANCE_ID_STACK; st.next(MDMOID_LAN_DEV, iid({}), l);)
      lans.push_back(l);
    // The empty identity stands for the whole tree. With two LAN devices that makes 3 parents, 5
    // MACs, 4 addresses and 2 case modes: 120 comparisons a step.
    lans.push_back(iid({}));
    for (const InstanceIdStack &parent : lans)
      for (const char *mac : macs)
        for (const char *ip : ips)
          for (bool nocase : {true, false}) {
            // A null MAC is searched for as "", while a null address drops that criterion
            // altogether.
            const char *m = mac ? mac : "";
            ASSERT_EQ(viaIndex(st, parent, m, ip, nocase), viaWalk(st, parent, m, ip, nocase))
                << "step " << step << " mac " << m << " ip " << (ip ? ip : "-") << " nocase " << nocase;
          }
  }
}

// A refused criterion returns null just as an exhausted search does, so only the code set in r
// tells them apart. A count field is refused for its type, even with a value that looks like a
// number.
TEST(FieldIndexTest, RefusesUnknownAndCountFields)
{
  pivd::Store st;
  std::string err;
  ASSERT_TRUE(st.load(kDoc, false, err)) << err;
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  OrvRet r;
  EXPECT_EQ(st.nextMatch(MDMOID_LAN_HOST_ENTRY, iid({}), s, {{"noSuchField", 0, "x"}}, r), nullptr);
  EXPECT_EQ(r, ORVRET_INVALID_PARAM_NAME);
  EXPECT_EQ(st.nextMatch(MDMOID_LAN_DEV, iid({}), s, {{"hostNumberOfEntries", 0, "0"}}, r), nullptr);
  EXPECT_EQ(r, ORVRET_INVALID_PARAM_TYPE);
}

TEST(MatchCallTest, FindsByOneOrTwoFieldsInOneCallUnderTheLock)
{
  TestBed bed;
  ASSERT_TRUE(bed.start()) << bed.pivdLog();
  struct Host {
    UINT32 lan;
    const char *mac, *ip;
  } hosts[] = {{1, "0a:bc:00:00:00:01", "192.168.1.2"},
               {1, "0a:bc:00:00:00:01", "fd00::1"},
               {1, "0a:bc:00:00:00:02", "192.168.1.3"},
               {1, "0a:bc:00:00:00:01", "fd00::2"}};
  // The hosts are added in table order under LAN device 1, so they become 1.1 to 1.4, the
  // identities the cases below expect. A failed ASSERT inside the lambda leaves only the lambda,
  // not the test.
  bed.withLock([&] {
    for (const Host &h : hosts) {
      InstanceIdStack s = iid({h.lan});
      ASSERT_EQ(orvObj_addInstance(MDMOID_LAN_HOST_ENTRY, &s), ORVRET_SUCCESS);
      LanHostEntryObject *e = nullptr;
      ASSERT_EQ(orvObj_get(MDMOID_LAN_HOST_ENTRY, &s, OGF_NO_VALUE_UPDATE, (void **)&e), ORVRET_SUCCESS);
      ORVMEM_REPLACE_STRING(e->MACAddress, h.mac);
      ORVMEM_REPLACE_STRING(e->IPAddress, h.ip);
      ASSERT_EQ(orvObj_set(e, &s), ORVRET_SUCCESS);
      orvObj_free((void **)&e);
    }
  });
  struct Case {
    const char *name;
    std::vector<OrvFieldMatch> m;
    InstanceIdStack parent;
    // The identities in walk order. For example, "FD00::2" without regard to case meets only the
    // fourth host's "fd00::2", hence "1.4".
    std::vector<std::string> want;
  } cases[] = {
      {"MAC in another case", {{"MACAddress", "0A:BC:00:00:00:01", OFM_NOCASE}}, iid({1}), {"1.1", "1.2", "1.4"}},
      {"exact MAC in another case", {{"MACAddress", "0A:BC:00:00:00:01", OFM_EXACT}}, iid({1}), {}},
      {"MAC and address",
       {{"MACAddress", "0a:bc:00:00:00:01", OFM_NOCASE}, {"IPAddress", "FD00::2", OFM_NOCASE}},
       iid({}),
       {"1.4"}},
      {"another LAN device", {{"MACAddress", "0a:bc:00:00:00:01", OFM_NOCASE}}, iid({2}), {}},
      {"nobody", {{"IPAddress", "192.168.1.9", OFM_EXACT}}, iid({}), {}},
  };
  bed.withLock([&] {
    for (const Case &c : cases) {
      std::vector<std::string> got;
      InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
      LanHostEntryObject *e = nullptr;
      OrvRet r;
      // Each pass hands out an object of its own, which must be freed before e is filled again.
      // The stack s carries the position from one call to the next.
      while ((r = orvObj_getNextMatch(MDMOID_LAN_HOST_ENTRY, &c.parent, &s, c.m.data(), (UINT32)c.m.size(),
                                      OGF_NO_VALUE_UPDATE, (void **)&e)) == ORVRET_SUCCESS) {
        got.push_back(iidText(s));
        // The MAC is compared only for cases whose first criterion is the MAC; the second half
        // lets the others through.
        EXPECT_TRUE(strcasecmp(e->MACAddress, c.m[0].value) == 0 || strcmp(c.m[0].field, "MACAddress") != 0) << c.name;
        orvObj_free((void **)&e);
      }
      EXPECT_EQ(r, ORVRET_NO_MORE_INSTANCES) << c.name;
      EXPECT_EQ(got, c.want) << c.name;
    }
    InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
    void *o = nullptr;
    OrvFieldMatch bad = {"noSuchField", "x", OFM_EXACT};
    EXPECT_EQ(orvObj_getNextMatch(MDMOID_LAN_HOST_ENTRY, nullptr, &s, &bad, 1, 0, &o), ORVRET_INVALID_PARAM_NAME);
    // The same unknown field with a count of 0 gives a different code: an empty list of criteria
    // is refused as such, before the name matters.
    EXPECT_EQ(orvObj_getNextMatch(MDMOID_LAN_HOST_ENTRY, nullptr, &s, &bad, 0, 0, &o), ORVRET_INVALID_ARGUMENTS);
  });
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  void *o = nullptr;
  OrvFieldMatch m = {"MACAddress", "0a:bc:00:00:00:01", OFM_NOCASE};
  // The criterion is valid and would match three hosts, so the refusal comes from calling outside
  // withLock alone.
  EXPECT_EQ(orvObj_getNextMatch(MDMOID_LAN_HOST_ENTRY, nullptr, &s, &m, 1, 0, &o), ORVRET_LOCK_REQUIRED);
  EXPECT_EQ(o, nullptr);
}

}  // namespace
