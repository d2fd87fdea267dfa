// Growing the item array or a value array fails for lack of memory: the
// operation is refused and the service is left exactly as it was.
//
// This binary replaces realloc with a forwarding wrapper that can be armed
// to fail its next call; it is its own process, so nothing else sees it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "xPL_priv.h"

namespace {
bool failNextRealloc = false;
int failedReallocs = 0;
}  // namespace

extern "C" void* realloc(void* block, std::size_t size) noexcept {
  using Realloc = void* (*)(void*, std::size_t);
  static Realloc next = reinterpret_cast<Realloc>(dlsym(RTLD_NEXT, "realloc"));
  if (failNextRealloc) {
    failNextRealloc = false;
    ++failedReallocs;
    return nullptr;
  }
  return next(block, size);
}

namespace {

TEST(ConfigOutOfMemory, DeclaringRefusesWhenTheItemArrayCannotGrow) {
  xPL_ServicePtr service = xPL_createConfigurableService("acme", "nomem", nullptr);
  ASSERT_NE(service, nullptr);
  for (const char* name : {"a", "b", "c", "d"})
    ASSERT_TRUE(xPL_addServiceConfigurable(service, name, xPL_CONFIG_OPTIONAL, 1));
  xPL_ServiceConfigurable* const records = service->configList;

  failedReallocs = 0;
  failNextRealloc = true;
  EXPECT_FALSE(xPL_addServiceConfigurable(service, "e", xPL_CONFIG_OPTIONAL, 1));
  failNextRealloc = false;
  EXPECT_EQ(failedReallocs, 1);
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
  xPL_ServicePtr service = xPL_createConfigurableService("acme", "nomem", nullptr);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(xPL_addServiceConfigurable(service, "list", xPL_CONFIG_OPTIONAL, 4));
  ASSERT_TRUE(xPL_addServiceConfigValue(service, "list", "one"));
  ASSERT_TRUE(xPL_addServiceConfigValue(service, "list", "two"));

  failedReallocs = 0;
  failNextRealloc = true;
  EXPECT_FALSE(xPL_addServiceConfigValue(service, "list", "three"));
  failNextRealloc = true;
  xPL_setServiceConfigValueAt(service, "list", 2, "three");
  failNextRealloc = false;
  EXPECT_EQ(failedReallocs, 2);
  EXPECT_EQ(xPL_getServiceConfigValueCount(service, "list"), 2);
  EXPECT_EQ(xPL_findServiceConfigurable(service, "list")->valueAllocCount, 2);
  EXPECT_STREQ(xPL_getServiceConfigValueAt(service, "list", 1), "two");

  EXPECT_TRUE(xPL_addServiceConfigValue(service, "list", "three"));
  EXPECT_STREQ(xPL_getServiceConfigValueAt(service, "list", 2), "three");
  xPL_releaseService(service);
}

}  // namespace
