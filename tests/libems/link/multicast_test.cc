// Multicast: what the login offers and learns, and consumers that the server feeds through a
// multicast daemon, against the test EMS server and the stand-in daemon on loopback.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conn/connection.h"
#include "containers/property_hash.h"
#include "core/library.h"
#include "core/object_id.h"
#include "ems/ems.h"
#include "peer_test_util.h"

namespace {

using namespace ems_peer_test;

// A factory for `url` with one connect attempt; `configure` may set its internal properties.
template <class Configure>
ems_status ConnectWith(const std::string& url, emsConnection* conn, Configure configure) {
  emsConnectionFactory f = emsConnectionFactory_Create();
  EXPECT_EQ(emsConnectionFactory_SetServerURL(f, url.c_str()), EMS_OK);
  EXPECT_EQ(emsConnectionFactory_SetConnectAttemptCount(f, 1), EMS_OK);
  ems::_emsConnectionFactory* record = nullptr;
  EXPECT_EQ(ems::GetObject(f, ems::kObjConnectionFactory, &record, false, false), EMS_OK);
  {
    std::lock_guard<ems::_emsMutex> g(record->flock);
    if (record->properties == nullptr) EXPECT_EQ(ems::_emsPropertyHash_create(&record->properties), EMS_OK);
    configure(record->properties);
  }
  ems::_emsObjectId_ReleaseEx(record, false);
  ems_status st = emsConnectionFactory_CreateConnection(f, conn, kUser, kPassword);
  emsConnectionFactory_Destroy(f);
  return st;
}

bool ServerMcastEnabled(emsConnection conn) {
  ems::_emsConnection* c = nullptr;
  if (ems::GetObject(conn, ems::kObjConnection, &c, false, false) != EMS_OK) return false;
  const bool on = c->serverMcastEnabled;
  ems::_emsObjectId_ReleaseEx(c, false);
  return on;
}

// The login offers multicast unless the factory or the library switch it off, and learns from the
// reply whether the server has it.
TEST(MulticastLoginTest, OffersMulticastUnlessSwitchedOffAndLearnsTheServersAnswer) {
  emsErrorContext ctx = 0;
  ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
  struct Case {
    const char* name;
    int factory_setting;  // -1 not set, else the boolean
    bool library_on;
    bool server_multicast;
    bool offered;
  } cases[] = {
      {"defaults", -1, true, true, true},
      {"factory says true", 1, true, false, true},
      {"factory says false", 0, true, true, false},
      {"library switch off", -1, false, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EmsTestServer server{kUser, kPassword};
    ASSERT_TRUE(server.Start());
    server.SetLoginFlags(tc.server_multicast, true, false);
    ems::Settings().multicastEnabled = tc.library_on ? 1 : 0;
    emsConnection conn = 0;
    ems_status st = ConnectWith(server.url(), &conn, [&](ems::_emsPropertyHash* props) {
      if (tc.factory_setting >= 0) {
        EXPECT_EQ(ems::_emsProperty_setBool(props, "ems.client.multicast.enabled", tc.factory_setting == 1), EMS_OK);
      }
    });
    ems::Settings().multicastEnabled = 1;
    ASSERT_EQ(st, EMS_OK) << LastError();
    const auto login = server.last_login();
    if (tc.offered) {
      EXPECT_EQ(login.Number("mc_enabled"), 1);
    } else {
      EXPECT_FALSE(login.Has("mc_enabled"));
    }
    EXPECT_EQ(ServerMcastEnabled(conn), tc.server_multicast);
    EXPECT_EQ(emsConnection_Close(conn), EMS_OK);
  }
}

}  // namespace
