// A test suite that loads the module as a host does and starts it once for
// all its tests, over a private install of the stand-in bus: SetUp resets the
// stand-in's controls, so each test begins with no fault armed. Suite is the
// deriving fixture, so that every suite has a module of its own.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ModuleLoader.h"
#include "PrivateInstall.h"
#include "VexacControl.h"

namespace pubsub_test {

template <class Suite>
class TStartedModuleSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_install = new vexa_test::CPrivateInstall();
    ASSERT_TRUE(s_install->Ok()) << s_install->Error();
    s_module = new LoadedModule();
    ASSERT_TRUE(s_module->Load()) << dlerror();
    ASSERT_EQ(VEXAEP_OK, s_module->InitializeDll(nullptr));
    s_control = new vexa_test::CVexacControl(s_install->LibraryPath());
    ASSERT_TRUE(s_control->Ok());
  }
  static void TearDownTestSuite() {
    delete s_control;
    s_control = nullptr;
    if (s_module != nullptr && s_module->UninitializeDll != nullptr) s_module->UninitializeDll();
    delete s_module;
    s_module = nullptr;
    delete s_install;
    s_install = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(nullptr, s_control);
    s_control->Reset();
  }

  static inline vexa_test::CPrivateInstall* s_install = nullptr;
  static inline LoadedModule* s_module = nullptr;
  static inline vexa_test::CVexacControl* s_control = nullptr;
};

}  // namespace pubsub_test
