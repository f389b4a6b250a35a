// A gateway namespace with its LAN bridge, a LAN host behind it, pivd and the page server.
#pragma once

#include "orv.h"
#include "orv_owners.h"
#include "netns_skip.h"
#include "testbed.h"

#include <gtest/gtest.h>

namespace orvtest {

struct Lan {
  NetNs gw{"htg"}, pc{"htp"};
  TestBed bed;
  std::unique_ptr<Process> server;

  bool up()
  {
    if (!gw.ok() || !pc.ok())
      return false;
    if (sh("ip link add eth2 netns " + gw.name() + " type veth peer name eth0 netns " + pc.name()) != 0)
      return false;
    return gw.run("ip link add br0 type bridge && ip link set eth2 master br0 && ip link set eth2 up && "
                  "ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up") == 0 &&
           pc.run("ip addr add 192.168.1.20/24 dev eth0 && ip link set eth0 up && "
                  "ip route add default via 192.168.1.1") == 0 &&
           bed.start();
  }
  bool start()
  {
    server = bed.run("orvhttpd", {"-v", "1"}, &gw);
    return server && eventually([&] { return fetch("http://192.168.1.1/").find("200") == 0; });
  }
  // "status body" of a request from the LAN host.
  std::string fetch(const std::string &url, const std::string &extra = "")
  {
    std::string out;
    pc.run("curl -s -m 20 -o /tmp/htbody.$$ -w '%{http_code} ' " + extra + " '" + url +
               "'; cat /tmp/htbody.$$; rm -f /tmp/htbody.$$",
           &out);
    return out;
  }
  std::string nat()
  {
    std::string out;
    gw.run("iptables -w -t nat -S", &out);
    return out;
  }
  // Switches a kind as the daemons do: from inside the gateway's namespace.
  void kind(UINT32 k, bool on)
  {
    EnterNetNs in(gw);
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(azo_rutIpt_enableDisableHijack(on, k), ORVRET_SUCCESS);
  }
};

}  // namespace orvtest
