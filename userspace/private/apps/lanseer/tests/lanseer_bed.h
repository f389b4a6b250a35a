// Test support for lanseer: a pivd of the suite for the daemon's code run in this process, a
// runner that stands in for the commands, host-info records, and the host table read back.
#pragma once

#include "lanseer.h"
#include "testbed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lanseertest {

// Commands the code ran (argv joined by blanks), and what the fake tools print, by program.
struct FakeTools {
  std::vector<std::string> calls;
  std::map<std::string, std::string> output;  // "brctl showmacs", "brctl show", "nbtscan", "/bin/arpscan"
  int count(const std::string &prefix) const;
};
extern FakeTools gTools;
// Replaces the command runner with gTools (true) or puts the real one back (false).
void useFakeTools(bool fake);

// brctl output for a bridge br0 whose ports are the given names (port 1 first), and the MAC
// table lines "port MAC".
std::string brctlShow(const std::vector<std::string> &ports);
std::string brctlShowmacs(const std::vector<std::pair<int, std::string>> &macs);

// The wall clock of the daemon code, set by the test (seconds).
void setClock(long secs);
void useRealClock();

// Frees the whole device list.
void clearDevices();

struct HostEntry {
  InstanceIdStack iid;
  std::string ip, mac, hostName, addressSource, interfaceType;
  int lease = 0;
  bool active = false;
};
std::vector<HostEntry> hostTable(orvtest::TestBed &bed);
const HostEntry *findHost(const std::vector<HostEntry> &t, const std::string &mac, const std::string &ip = "");
// Deletes every instance of the objects the daemon writes.
void clearTables(orvtest::TestBed &bed);

struct Record {
  DhcpdHostInfoMsgBody body{};
  Record(bool del, const std::string &mac, const std::string &ip, const std::string &host = "",
         const std::string &source = "DHCP", const std::string &clientid = "");
  Record &vendor(const std::string &oui, const std::string &serial, const std::string &cls);
};
// A message of the record, as the bus hands it over (header + dataLength bytes).
std::vector<char> recordMessage(const Record &r, UINT32 src, UINT32 length = LANSEER_HOST_INFO_LEN);

// The texts of the log lines ("prog:level:function:line:text" -> text).
std::vector<std::string> logTexts(const std::string &log);
bool hasText(const std::string &log, const std::string &text);

// A device in the list, made as the code makes it.
AzoLanDeviceList_t *device(const std::string &mac);

// A Wi-Fi station in the associated-device table.
void addStation(orvtest::TestBed &bed, const std::string &mac);

}  // namespace lanseertest
