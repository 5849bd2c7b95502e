// The writable layout of the loader fuzz target's plug-in (loader_fixture.cpp).
#pragma once

#include "platform/types.h"

struct FuzzArea {
  Resident tag;
  IPTR init[4];
  IPTR vectors[48];
  char name[32];
  char id[32];
};

struct FuzzFunctions {
  IPTR vectors[5];  // LibOpen, LibClose, LibExpunge, LibReserved, one plain vector
  IPTR init;        // LibInit
  IPTR init_fails;  // a LibInit that frees its base and returns null
};

constexpr const char* kFuzzPluginName = "loader_fixture.plugin";
