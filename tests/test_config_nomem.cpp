// Growing the item array or a value array fails for lack of memory: the
// operation is refused and the service is left exactly as it was.
//
// The allocation interposer refuses one chosen heap call; it does not
// replace the heap under AddressSanitizer, where these tests skip.
#include <gtest/gtest.h>

#include "alloc_interposer.h"
#include "xPL_priv.h"

namespace {

TEST(ConfigOutOfMemory, DeclaringRefusesWhenTheItemArrayCannotGrow) {
  if (!xpltest::kAllocInterposed) GTEST_SKIP() << "the heap is the sanitizer's here";
  xPL_ServicePtr service = xPL_createConfigurableService("acme", "nomem", nullptr);
  ASSERT_NE(service, nullptr);
  for (const char* name : {"a", "b", "c", "d"})
    ASSERT_TRUE(xPL_addServiceConfigurable(service, name, xPL_CONFIG_OPTIONAL, 1));
  xPL_ServiceConfigurable* const records = service->configList;

  {
    xpltest::RefuseAllocation refuse;
    EXPECT_FALSE(xPL_addServiceConfigurable(service, "e", xPL_CONFIG_OPTIONAL, 1));
    EXPECT_TRUE(refuse.happened());
  }
  EXPECT_EQ(service->configCount, 4);
  EXPECT_EQ(service->configAllocCount, 4);
  EXPECT_EQ(service->configList, records);
  EXPECT_EQ(xPL_findServiceConfigurable(service, "e"), nullptr);

  // Once memory is back the same call succeeds.
  EXPECT_TRUE(xPL_addServiceConfigurable(service, "e", xPL_CONFIG_OPTIONAL, 1));
  EXPECT_EQ(service->configCount, 5);
  xPL_releaseService(service);
}

TEST(ConfigOutOfMemory, AddingAValueRefusesWhenTheSlotsCannotGrow) {
  if (!xpltest::kAllocInterposed) GTEST_SKIP() << "the heap is the sanitizer's here";
  xPL_ServicePtr service = xPL_createConfigurableService("acme", "nomem", nullptr);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(xPL_addServiceConfigurable(service, "list", xPL_CONFIG_OPTIONAL, 4));
  ASSERT_TRUE(xPL_addServiceConfigValue(service, "list", "one"));
  ASSERT_TRUE(xPL_addServiceConfigValue(service, "list", "two"));

  {
    xpltest::RefuseAllocation refuse;
    EXPECT_FALSE(xPL_addServiceConfigValue(service, "list", "three"));
    EXPECT_TRUE(refuse.happened());
  }
  {
    xpltest::RefuseAllocation refuse;
    xPL_setServiceConfigValueAt(service, "list", 2, "three");
    EXPECT_TRUE(refuse.happened());
  }
  EXPECT_EQ(xPL_getServiceConfigValueCount(service, "list"), 2);
  EXPECT_EQ(xPL_findServiceConfigurable(service, "list")->valueAllocCount, 2);
  EXPECT_STREQ(xPL_getServiceConfigValueAt(service, "list", 1), "two");

  EXPECT_TRUE(xPL_addServiceConfigValue(service, "list", "three"));
  EXPECT_STREQ(xPL_getServiceConfigValueAt(service, "list", 2), "three");
  xPL_releaseService(service);
}

}  // namespace
